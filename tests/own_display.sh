#!/usr/bin/env bash
# Runs one GUI test program on an X display of its own, so that GUI tests can
# run side by side (ctest -j): no window of another program can cover what a
# test reads back from the screen, and no two tests fight over focus.
#
# Usage: own_display.sh [--wm] program [arguments...]
#   --wm   also run a window manager (openbox) on the display, as on a desktop
#
# Xvfb picks a free display number itself (-displayfd), so parallel starts do
# not race for one the way "xvfb-run -a" does. The server and the window
# manager are stopped when the test ends or this script is stopped (ctest's
# time-out ends the whole process tree).
set -u

wm=0
if [ "${1:-}" = "--wm" ]; then wm=1; shift; fi
[ $# -ge 1 ] || { echo "usage: $0 [--wm] program [arguments...]" >&2; exit 2; }

command -v Xvfb >/dev/null || { echo "own_display.sh: Xvfb is not installed (package xvfb)" >&2; exit 1; }
if [ $wm -eq 1 ]; then
  command -v openbox >/dev/null || { echo "own_display.sh: openbox is not installed (package openbox)" >&2; exit 1; }
  command -v xprop >/dev/null || { echo "own_display.sh: xprop is not installed (package x11-utils)" >&2; exit 1; }
fi

tmp=$(mktemp -d)
server=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
server=$!
exec 3>&-

number=""
for _ in $(seq 200); do
  number=$(head -n1 "$tmp/display" 2>/dev/null)
  [ -n "$number" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$number" ]; then
  echo "own_display.sh: Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY

if [ $wm -eq 1 ]; then
  openbox --sm-disable >"$tmp/wm.log" 2>&1 &
  wm_pid=$!
  # A window manager announces itself on the root window once it runs.
  up=0
  for _ in $(seq 200); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then up=1; break; fi
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ $up -eq 0 ]; then
    echo "own_display.sh: the window manager did not start:" >&2
    cat "$tmp/wm.log" >&2
    exit 1
  fi
fi

"$@" &
test_pid=$!
trap 'kill "$test_pid" 2>/dev/null; exit 143' TERM INT
wait "$test_pid"
