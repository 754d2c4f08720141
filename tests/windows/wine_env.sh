# Sourced by the Windows tests: a private Wine prefix (made on first use,
# shared by the tests of one build directory, one test at a time), with no
# Mono or Gecko download and nothing written outside it.
#   wine_env DIR     exports WINEPREFIX=DIR/wine and the rest, makes the prefix
#   winpath PATH     the Windows path (Z:\...) of a Unix path
#   stop_on_exit TMP on exit: the simulator (SIM_PID) and Wine stop, TMP goes
#   window_of PROGRAM.exe
#                    the X window id of that program's top-level window, if any
#   start_sim SIM OUT [ARG...]
#                    the simulator on COM3 (its first line to OUT); sets
#                    SIM_PID and SIM_DIR, the directory that holds COM3
# Debian keeps wine64 out of PATH when the 32-bit wine is not installed.
export PATH=$PATH:/usr/lib/wine
wine_env() {
  local dir=$1
  mkdir -p "$dir/home"
  export WINEPREFIX=$dir/wine WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export HOME=$dir/home
  if [ ! -f "$WINEPREFIX/.celsiva-ready" ]; then
    wine64 wineboot -i >"$dir/wineboot.log" 2>&1 || { cat "$dir/wineboot.log" >&2; return 1; }
    wineserver -w
    touch "$WINEPREFIX/.celsiva-ready"
  fi
}
winpath() { echo "Z:${1//\//\\}"; }
SIM_PID=
stop_on_exit() {
  STOP_TMP=$1
  trap '[ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null; [ -z "${WINEPREFIX:-}" ] || wineserver -k >/dev/null 2>&1 || true; rm -rf "$STOP_TMP"' EXIT
}
start_sim() {
  local sim=$1 out=$2
  shift 2
  rm -f "$out"
  "$sim" --com 3 "$@" >"$out" &
  SIM_PID=$!
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  SIM_DIR=$(head -n1 "$out")
  [ -n "$SIM_DIR" ] || { echo "the simulator did not start" >&2; return 1; }
}
stop_sim() { kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null || true; SIM_PID=; }
window_of() { xwininfo -root -tree 2>/dev/null | grep -F "(\"$1\" \"$1\")" | awk '{print $1}' | head -n1 || true; }
