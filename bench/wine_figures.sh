#!/usr/bin/env bash
# wine_figures.sh BUILD_WINDOWS LINUX_BUILD [SECONDS]
#
# Rough figures of the Windows program under Wine (Wine is not Windows):
#   - start-up: from the start of celsiva.exe until its window is on the X
#     display, five times;
#   - idle CPU with a link open: the program (recording_driver.exe, which
#     presses the search tool) linked to the simulator on COM3, which sends
#     nothing by itself; CPU over SECONDS (30) of the program's process and of
#     the wineserver, which does part of its work (each wait and each look at
#     the port is a call to it).
# Run under xvfb-run -a.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/windows/wine_env.sh"
win=$(cd "$1" && pwd) linux=$(cd "$2" && pwd) seconds=${3:-30}
tmp=$(mktemp -d)
stop_on_exit "$tmp"
wine_env "$tmp"
wineserver -p  # kept up between the runs, as on a desktop

# CPU seconds (user + system) of a process, from /proc.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

echo "== start-up of celsiva.exe until its window shows (ms)"
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  (cd "$win" && exec wine64 celsiva.exe) &
  app=$!
  for _ in $(seq 400); do [ -n "$(window_of celsiva.exe)" ] && break; sleep 0.05; done
  echo "   run $i: $(( ($(date +%s%N) - start) / 1000000 ))"
  wine64 taskkill /im celsiva.exe >/dev/null 2>&1 || true
  wait "$app" 2>/dev/null || true
done

echo "== idle CPU with a link open, over $seconds s"
start_sim "$linux/tools/celsiva-sim" "$tmp/sim.out"
ln -sfn "$SIM_DIR/COM3" "$WINEPREFIX/dosdevices/com3"
(cd "$win/tests/windows" && exec wine64 recording_driver.exe) &
for _ in $(seq 400); do [ -n "$(window_of recording_driver.exe)" ] && break; sleep 0.05; done
sleep 5  # the search done, the link open
pid=$(pgrep -f 'recording_driver.exe' | sed -n 1p || true)
server=$(pgrep 'wineserver' | sed -n 1p || true)
[ -n "$pid" ] && [ -n "$server" ] || { echo "the program or the wineserver is not running" >&2; exit 1; }
a0=$(cpu_of "$pid") s0=$(cpu_of "$server")
sleep "$seconds"
a1=$(cpu_of "$pid") s1=$(cpu_of "$server")
awk -v a0="$a0" -v a1="$a1" -v s0="$s0" -v s1="$s1" -v t="$seconds" 'BEGIN {
  a = a1 - a0; s = s1 - s0
  printf "   program %.2f %% of a core, wineserver %.2f %%, together %.2f %%\n", 100*a/t, 100*s/t, 100*(a+s)/t }'
wine64 taskkill /im recording_driver.exe >/dev/null 2>&1 || true
