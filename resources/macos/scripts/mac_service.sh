#!/bin/bash
# Runs Taloma's sing-box engine as root for TUN mode, on macOS and Linux alike.
# Installed root-owned beside a root-owned copy of the engine ("sing-box") and run only through
# the sudoers rule:
#   mac_service.sh -m start -b <engine> -c <config>   start the engine; 0 once it runs
#   mac_service.sh -m stop                            stop it; 0 once it is gone
#   mac_service.sh -m status                          0 while it runs, else prints "stopped", 1
# The engine that runs is always this folder's copy, and only while "-b" is byte-for-byte that
# copy: the user's engine file stays the user's to replace, root never runs it.
set -euo pipefail
PATH=/usr/bin:/bin:/usr/sbin:/sbin
umask 077

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
engine_copy="$here/sing-box"
run_dir="$here/run"
pid_file="$run_dir/sing-box.pid"
log_file="$run_dir/sing-box.log"
config_copy="$run_dir/config.json"
# Tenths of a second: how long a started engine must stay up, and how long a stop waits.
settle_ticks=5
term_ticks=80
kill_ticks=20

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

# The pid of the engine this helper started, when it still runs.
running_pid() {
  [ -f "$pid_file" ] && [ ! -L "$pid_file" ] || return 1
  local pid
  pid=$(head -c 32 "$pid_file" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 1
  alive "$pid" || return 1
  echo "$pid"
}

# The run folder belongs to whoever runs the helper (root) and to nobody else.
prepare_run_dir() {
  [ ! -L "$run_dir" ] || fail "refusing the symbolic link $run_dir"
  mkdir -p "$run_dir"
  [ -O "$run_dir" ] || fail "$run_dir belongs to another account"
  chmod 700 "$run_dir"
}

wait_gone() {
  local pid="$1" ticks="$2"
  while [ "$ticks" -gt 0 ]; do
    alive "$pid" || return 0
    sleep 0.1
    ticks=$((ticks - 1))
  done
  ! alive "$pid"
}

stop_engine() {
  local pid
  if ! pid=$(running_pid); then
    rm -f "$pid_file"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_gone "$pid" "$term_ticks"; then
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" "$kill_ticks" || return 1
  fi
  rm -f "$pid_file"
}

start_engine() {
  [ -n "$binary" ] && [ -n "$config" ] || usage
  [ -f "$engine_copy" ] || fail "no installed engine copy at $engine_copy"
  cmp -s -- "$binary" "$engine_copy" || fail "$binary differs from the installed engine copy"
  [ -f "$config" ] || fail "no configuration at $config"
  prepare_run_dir
  stop_engine || fail "the previous engine did not stop"
  cp -- "$config" "$config_copy.new"
  mv -f -- "$config_copy.new" "$config_copy"
  : >"$log_file"

  # Detached: its own session where the system has setsid, immune to the hang-up of sudo's
  # terminal, and holding none of the caller's output pipes.
  local launcher=(nohup)
  if command -v setsid >/dev/null 2>&1; then launcher+=(setsid); fi
  (cd "$run_dir" && exec "${launcher[@]}" "$engine_copy" run -c "$config_copy" </dev/null >>"$log_file" 2>&1) &
  local pid=$!
  echo "$pid" >"$pid_file"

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
    start_engine
    ;;
  stop)
    stop_engine || fail "the engine is still running"
    ;;
  status)
    if running_pid >/dev/null; then exit 0; fi
    echo "stopped"
    exit 1
    ;;
  *)
    usage
    ;;
esac
