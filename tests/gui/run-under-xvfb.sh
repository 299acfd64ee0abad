#!/usr/bin/env bash
# Runs one command on a private Xvfb display and returns the command's status.
# Xvfb picks its own free display number (-displayfd), so any number of these
# can start at once without the lock-file race of picking a number up front.
# Optional: XVFB_SCREEN (default 1280x1024x24).
set -uo pipefail

if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1280x1024x24}" -nolisten tcp \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!

display=""
if ! read -r -t 30 display <"$work/display" || [[ -z $display ]]; then
  echo "run-under-xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

DISPLAY=":$display" "$@"
