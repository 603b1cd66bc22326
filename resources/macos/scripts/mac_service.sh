#!/bin/bash
# Runs Taloma's sing-box engine as root for TUN mode, on macOS and Linux alike.
# Installed root-owned beside a root-owned copy of the engine ("sing-box") and of our checker
# ("engine-config-check"), and run only through the sudoers rule:
#   mac_service.sh -m start -b <engine> -c <config>   start the engine; 0 once it runs
#   mac_service.sh -m stop                            stop it; 0 once it is gone
#   mac_service.sh -m status                          0 while it runs, else prints "stopped", 1
# Root trusts nothing the account can write: the engine that runs is always this folder's copy,
# and only while "-b" is byte-for-byte that copy; the configuration it runs is the checker's
# copy of the account's own file, refused when it names anything the renderer never writes;
# and a pid is signalled or reported only while it is the engine this helper started.
set -euo pipefail
PATH=/usr/bin:/bin:/usr/sbin:/sbin
umask 077

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
engine_copy="$here/sing-box"
checker="$here/engine-config-check"
run_dir="$here/run"
log_file="$run_dir/sing-box.log"
config_copy="$run_dir/config.json"
# The pid file lives where a reboot clears it: the system's /var/run for an installation at
# <prefix>/usr/local/libexec/<name>, else the run folder.
name=$(basename "$here")
prefix="${here%/usr/local/libexec/"$name"}"
if [ "$prefix" != "$here" ] && [ -d "$prefix/var/run" ]; then
  state_dir="$prefix/var/run/$name"
else
  state_dir="$run_dir"
fi
pid_file="$state_dir/sing-box.pid"
lock_file="$state_dir/helper.lock"
# What ps shows for the engine this helper starts.
engine_command="$engine_copy run -c $config_copy"
# Tenths of a second: how long a started engine must stay up, and how long a stop waits.
settle_ticks=5
term_ticks=80
kill_ticks=20
# Seconds a start or stop waits for another run to finish.
lock_wait=15

fail() {
  echo "mac_service.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: mac_service.sh -m start -b <engine> -c <config> | -m stop | -m status" >&2
  exit 2
}

mode=""
binary=""
config=""
while getopts ":m:b:c:" opt; do
  case "$opt" in
    m) mode="$OPTARG" ;;
    b) binary="$OPTARG" ;;
    c) config="$OPTARG" ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -eq 0 ] || usage

# A zombie is not running: it only waits for a parent that may never reap it.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [[ "$state" != Z* ]]
}

# The start time ps reports, white space collapsed.
started_at() {
  local when
  when=$(ps -o lstart= -p "$1" 2>/dev/null) || return 1
  when=$(echo $when)
  [ -n "$when" ] && echo "$when"
}

# Whether pid $1, started at $2, is still the engine this helper started: a reused pid has
# another start time, another program another command line (a script engine shows its
# interpreter first). One ps run, as a stop asks many times.
is_our_engine() {
  local line state w1 w2 w3 w4 w5 command
  line=$(ps -ww -o stat= -o lstart= -o command= -p "$1" 2>/dev/null) || return 1
  read -r state w1 w2 w3 w4 w5 command <<<"$line"
  [ -n "$state" ] && [[ "$state" != Z* ]] || return 1
  [ "$w1 $w2 $w3 $w4 $w5" = "$2" ] || return 1
  [ "$command" = "$engine_command" ] || [[ "$command" == *" $engine_command" ]]
}

# The pid and start time of the engine this helper started, when it still runs. An older helper
# kept only the pid, in the run folder: that one counts while its command line is the engine's.
recorded_engine() {
  local pid start
  if [ -f "$pid_file" ] && [ ! -L "$pid_file" ]; then
    { IFS= read -r pid && IFS= read -r start; } <"$pid_file" 2>/dev/null || return 1
  elif [ "$state_dir" != "$run_dir" ] && [ -f "$run_dir/sing-box.pid" ] && [ ! -L "$run_dir/sing-box.pid" ]; then
    IFS= read -r pid <"$run_dir/sing-box.pid" 2>/dev/null || return 1
    [[ "$pid" =~ ^[1-9][0-9]{0,9}$ ]] || return 1
    start=$(started_at "$pid") || return 1
  else
    return 1
  fi
  [[ "$pid" =~ ^[1-9][0-9]{0,9}$ ]] && [ -n "$start" ] || return 1
  is_our_engine "$pid" "$start" || return 1
  echo "$pid $start"
}

# A folder of root's that belongs to nobody else.
prepare_dir() {
  [ ! -L "$1" ] || fail "refusing the symbolic link $1"
  mkdir -p "$1"
  [ -O "$1" ] && [ ! -L "$1" ] || fail "$1 belongs to another account"
  chmod 700 "$1"
}

# One start or stop at a time. The lock belongs to the open file on fd 9, so it lasts as long
# as this run; the engine is started without that fd.
take_lock() {
  prepare_dir "$state_dir"
  exec 9>>"$lock_file"
  "$checker" lock 9 "$lock_wait" || fail "another start or stop did not finish"
}

wait_gone() {
  local pid="$1" start="$2" ticks="$3"
  while [ "$ticks" -gt 0 ]; do
    is_our_engine "$pid" "$start" || return 0
    sleep 0.1
    ticks=$((ticks - 1))
  done
  ! is_our_engine "$pid" "$start"
}

stop_engine() {
  local record pid start
  if ! record=$(recorded_engine); then
    rm -f "$pid_file" "$run_dir/sing-box.pid"
    return 0
  fi
  pid="${record%% *}"
  start="${record#* }"
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_gone "$pid" "$start" "$term_ticks"; then
    is_our_engine "$pid" "$start" && kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" "$start" "$kill_ticks" || return 1
  fi
  rm -f "$pid_file" "$run_dir/sing-box.pid"
}

start_engine() {
  [ -n "$binary" ] && [ -n "$config" ] || usage
  [ -f "$engine_copy" ] || fail "no installed engine copy at $engine_copy"
  cmp -s -- "$binary" "$engine_copy" || fail "$binary differs from the installed engine copy"
  prepare_dir "$run_dir"
  stop_engine || fail "the previous engine did not stop"
  local owner="${SUDO_UID:-}"
  [[ "$owner" =~ ^[0-9]+$ ]] || owner=$(id -u)
  if ! "$checker" check "$config" "$owner" "$run_dir" >"$config_copy.new"; then
    rm -f "$config_copy.new"
    fail "the configuration was refused; nothing started"
  fi
  mv -f -- "$config_copy.new" "$config_copy"
  : >"$log_file"

  # Detached: its own session where the system has setsid, immune to the hang-up of sudo's
  # terminal, and holding none of the caller's output pipes nor the lock.
  local launcher=(nohup)
  if command -v setsid >/dev/null 2>&1; then launcher+=(setsid); fi
  (cd "$run_dir" && exec "${launcher[@]}" "$engine_copy" run -c "$config_copy" </dev/null >>"$log_file" 2>&1 9>&-) &
  local pid=$! start
  if ! start=$(started_at "$pid"); then
    tail -n 20 "$log_file" >&2 || true
    fail "the engine exited during start"
  fi
  printf '%s\n%s\n' "$pid" "$start" >"$pid_file.new"
  mv -f -- "$pid_file.new" "$pid_file"

  local ticks="$settle_ticks"
  while [ "$ticks" -gt 0 ]; do
    if ! alive "$pid"; then
      rm -f "$pid_file"
      tail -n 20 "$log_file" >&2 || true
      fail "the engine exited during start"
    fi
    sleep 0.1
    ticks=$((ticks - 1))
  done
}

case "$mode" in
  start)
    take_lock
    start_engine
    ;;
  stop)
    take_lock
    stop_engine || fail "the engine is still running"
    ;;
  status)
    if recorded_engine >/dev/null; then exit 0; fi
    echo "stopped"
    exit 1
    ;;
  *)
    usage
    ;;
esac
