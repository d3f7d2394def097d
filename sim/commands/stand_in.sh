# Sourced by every stand-in for a system command of the board. The simulated board lives under
# $SIM_ROOT: device paths given as arguments are read and written below it, every call is
# appended to "$SIM_ROOT/.sim/journal" (the program's name and its arguments, tab-separated, one
# line per call), and "$SIM_ROOT/.sim/exit/<name>" holds an exit status the scenario asks for.
: "${SIM_ROOT:?the simulated board root is not set}"
state="$SIM_ROOT/.sim"
name=$(basename "$0")
mkdir -p "$state"

journal() {
  line=$name
  for arg in "$@"; do
    line="$line	$arg"
  done
  printf '%s\n' "$line" >>"$state/journal"
}

# Ends the stand-in with the scenario's status for this program, when it names one.
scenario_exit() {
  if [ -f "$state/exit/$name" ]; then
    exit "$(cat "$state/exit/$name")"
  fi
}

# A board path under the simulated root.
board_path() {
  printf '%s%s' "$SIM_ROOT" "$1"
}
