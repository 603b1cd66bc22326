# Shared by the fake outside programs. Each run appends one line to calls.log beside them:
# the program's name and its arguments, each written as <byte length>:<bytes>. Knobs are files
# in knobs/ that the test writes.
LC_ALL=C
fake_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

record() {
  local line="" a
  for a in "$@"; do line+="${#a}:$a"; done
  printf '%s\n' "$line" >>"$fake_dir/calls.log"
}

knob() { [ -e "$fake_dir/knobs/$1" ]; }
knob_value() { cat "$fake_dir/knobs/$1"; }
