#!/usr/bin/env bash
# end_to_end.sh DIR LINUX_BUILD SAVE_DRIVER.exe CELSIVA.exe
#
# The Windows program end to end under Wine, against the simulator on a
# pseudo-terminal that Wine maps to COM3 (a dosdevices/com3 link):
#   - the real window (save_driver.exe) starts, its search finds COM3, the
#     readings become rows, the save tool writes a file, and closing the window
#     ends the link the ordinary way (no emergency exit, no fault) and
#     ends the process;
#   - the saved file and the recording under %LOCALAPPDATA%\celsiva\recordings
#     are byte for byte what the Linux program (LINUX_BUILD/tests/save_driver)
#     writes for the same readings: the simulator's clock and temperatures are
#     fixed, so both runs get the same bytes;
#   - celsiva.exe itself starts, shows its window, and ends when it is closed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine_env.sh"
fail() { echo "end_to_end.sh: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ $# -eq 4 ] || { echo "usage: $0 DIR LINUX_BUILD SAVE_DRIVER.exe CELSIVA.exe" >&2; exit 2; }
dir=$1 linux=$2 driver_exe=$3 celsiva_exe=$4
sim=$linux/tools/celsiva-sim
linux_driver=$linux/tests/save_driver
[ -x "$sim" ] && [ -x "$linux_driver" ] || fail "no Linux build with celsiva-sim and save_driver in '$linux' (configure with -DCELSIVA_LINUX_BUILD=...)"
[ -n "${DISPLAY:-}" ] || fail "no X display: run under xvfb-run -a"
readings=6

tmp=$(mktemp -d)
stop_on_exit "$tmp"
# The thermometer with a fixed clock and fixed temperatures: both runs get
# the same bytes.
fixed_sim() {
  start_sim "$sim" "$tmp/sim.out" --clock 12:00:00 --seed 7 \
    --temps 1:20.5,20.6,20.7,20.8,20.9,21.0,21.1 --temps 2:-5.5,-5.4,-5.3,-5.2,-5.1,-5.0,-4.9 \
    --temps 3:100.0,100.5,101.0,101.5,102.0,102.5,103.0 --temps 4:0.0 --temps 5:37.2,37.3 \
    --temps 6:18.0,18.5,19.0 --temps 7:25.25,25.5 --temps 8:-0.1,0.1 || fail "the simulator did not start"
}

step "the Linux program: search, $readings readings, save, close"
mkdir -p "$tmp/linux"
fixed_sim
CELSIVA_COM_DIR=$SIM_DIR XDG_DATA_HOME=$tmp/linux/data CELSIVA_SAVE_TO=$tmp/linux/pomiary.txt \
  CELSIVA_DRIVER_READINGS=$readings timeout 120 "$linux_driver" || fail "the Linux program failed ($?)"
stop_sim

step "the Windows program under Wine: COM3 is the simulator's pseudo-terminal"
wine_env "$dir"
local_appdata=$(winepath -u "$(wine64 cmd /c echo '%LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")
[ -d "$local_appdata" ] || fail "the Wine prefix has no AppData\\Local"
rm -rf "$local_appdata/celsiva"
mkdir -p "$tmp/windows"
fixed_sim
ln -sfn "$SIM_DIR/COM3" "$WINEPREFIX/dosdevices/com3"
start=$(date +%s%N)
status=0
(cd "$(dirname "$driver_exe")" && CELSIVA_SAVE_TO=$(winpath "$tmp/windows/pomiary.txt") CELSIVA_DRIVER_READINGS=$readings \
  timeout 180 wine64 "$driver_exe") 2>"$tmp/windows/stderr.txt" || status=$?
grep -v '^[0-9a-f]*:fixme:' "$tmp/windows/stderr.txt" >&2 || true
[ "$status" -eq 0 ] || fail "the Windows program failed or did not end after its window closed ($status)"
# The close must end the link the ordinary way: the emergency exit (kept for a
# wedged adapter) and a fault that Wine survives both end with status 0.
! grep -a -e 'did not answer' -e 'Unhandled' "$tmp/windows/stderr.txt" >/dev/null ||
  fail "the Windows program did not end its link cleanly at the close (see its standard error above)"
echo "   search, $readings readings, save and close took $(( ($(date +%s%N) - start) / 1000000 )) ms"
stop_sim
rm -f "$WINEPREFIX/dosdevices/com3"

step "the saved files are the same bytes"
[ -s "$tmp/linux/pomiary.txt" ] || fail "the Linux program saved nothing"
[ -s "$tmp/windows/pomiary.txt" ] || fail "the Windows program saved nothing"
cmp "$tmp/linux/pomiary.txt" "$tmp/windows/pomiary.txt" || {
  echo "Linux:   $(head -c 300 "$tmp/linux/pomiary.txt")" >&2
  echo "Windows: $(head -c 300 "$tmp/windows/pomiary.txt")" >&2
  fail "the saved files differ"
}
rows=$(grep -o 'T8=' "$tmp/windows/pomiary.txt" | wc -l)
[ "$rows" -eq "$readings" ] || fail "the saved file holds $rows readings, not $readings"

step "the recordings are the same bytes, under %LOCALAPPDATA%\\celsiva\\recordings"
linux_rec=("$tmp"/linux/data/celsiva/recordings/celsiva-*.txt)
win_rec=("$local_appdata"/celsiva/recordings/celsiva-*.txt)
[ -f "${linux_rec[0]}" ] || fail "the Linux program recorded nothing"
[ -f "${win_rec[0]}" ] || fail "the Windows program recorded nothing under $local_appdata/celsiva/recordings"
[ ${#win_rec[@]} -eq 1 ] || fail "the Windows program made ${#win_rec[@]} recordings for one link"
cmp "${linux_rec[0]}" "${win_rec[0]}" || fail "the recordings differ"

step "celsiva.exe starts, shows its window and ends when it is closed"
start=$(date +%s%N)
(cd "$(dirname "$celsiva_exe")" && exec wine64 "$celsiva_exe") &
app=$!
window=
for _ in $(seq 240); do
  window=$(window_of celsiva.exe)
  [ -n "$window" ] && break
  sleep 0.25
done
[ -n "$window" ] || fail "celsiva.exe showed no window within a minute"
echo "   the window came $(( ($(date +%s%N) - start) / 1000000 )) ms after the start"
wine64 taskkill /im celsiva.exe >/dev/null 2>&1 || fail "taskkill could not ask celsiva.exe to close"
for _ in $(seq 80); do kill -0 "$app" 2>/dev/null || break; sleep 0.25; done
kill -0 "$app" 2>/dev/null && fail "celsiva.exe did not end within 20 s of its window being closed"
wait "$app" || fail "celsiva.exe ended with status $?"
echo "end_to_end.sh: all passed"
