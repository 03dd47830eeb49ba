# korvane-devsim in the background for the scripts (sourced by run.sh and app/screenshot.sh).
#   devsim_start PROGRAM WORK [ARGS...]
#       starts PROGRAM ARGS..., its stdout on a fifo in WORK and its stderr in WORK/sim.err,
#       and waits up to 10 s for its line "PORT <path>"; then devsim_port and devsim_pid are
#       set. Without the line it prints the simulator's stderr and returns 1. Its standard
#       input is devsim_stdin when set (the commands of --fixture), else /dev/null.
#   devsim_more_ports N
#       after devsim_start with --buses N: reads the other N - 1 "PORT <path>" lines; then the
#       array devsim_ports holds every bus's port in order. Returns 1 when one does not come.
#   devsim_stop
#       ends it by its pid and waits, so that its --out files are complete; safe to repeat,
#       as from an EXIT trap.

devsim_pid=""
devsim_port=""
devsim_ports=()

devsim_start() {
  local program=$1 work=$2 word=""
  shift 2
  mkfifo "$work/sim.out"
  "$program" "$@" <"${devsim_stdin:-/dev/null}" >"$work/sim.out" 2>"$work/sim.err" &
  devsim_pid=$!
  # Held open until devsim_stop: the simulator must never write to a fifo without a reader.
  exec 3<"$work/sim.out"
  devsim_port=""
  read -r -t 10 word devsim_port <&3 || true
  if [ "$word" != "PORT" ] || [ -z "$devsim_port" ]; then
    echo "korvane-devsim did not start:" >&2
    cat "$work/sim.err" >&2
    return 1
  fi
}

devsim_more_ports() {
  local count=$1 word="" port=""
  devsim_ports=("$devsim_port")
  while [ "${#devsim_ports[@]}" -lt "$count" ]; do
    read -r -t 10 word port <&3 || true
    if [ "$word" != "PORT" ] || [ -z "$port" ]; then
      echo "korvane-devsim gave ${#devsim_ports[@]} of $count ports" >&2
      return 1
    fi
    devsim_ports+=("$port")
  done
}

devsim_stop() {
  if [ -n "$devsim_pid" ]; then
    kill -TERM "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
    devsim_pid=""
    exec 3<&-
  fi
}

# devsim_check_images OUT_DIR IMAGE ADDRESS...: each device's received image (written by
# --out when the simulator ended) must equal IMAGE byte for byte; false at the first that does not.
devsim_check_images() {
  local out=$1 image=$2 address received
  shift 2
  for address in "$@"; do
    received="$out/device-$address.bin"
    if cmp -s "$received" "$image"; then
      echo "Device $address received the whole image: $(stat -c %s "$received") bytes, identical to $(basename "$image")"
    else
      echo "Device $address did not receive the image of the package" >&2
      return 1
    fi
  done
}
