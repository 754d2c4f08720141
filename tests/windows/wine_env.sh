# Sourced by the Windows tests: a private Wine prefix (made on first use,
# shared by the tests of one build directory, one test at a time), with no
# Mono or Gecko download and nothing written outside it.
#   wine_env DIR     exports WINEPREFIX=DIR/wine and the rest, makes the prefix
#   winpath PATH     the Windows path (Z:\...) of a Unix path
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
