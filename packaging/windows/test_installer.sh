#!/usr/bin/env bash
# test_installer.sh INSTALLER ZIP [CHECK [ARG...]]
#
# Tests the Windows packages in a private Wine prefix, under an X server
# (xvfb-run -a packaging/windows/test_installer.sh ...):
#   - the installer, silent (/S), into Program Files: the files, the
#     Start-menu shortcut, the uninstall key and its values; the program
#     started from the shortcut runs (CHECK) and is ended; the uninstaller
#     from QuietUninstallString removes files, shortcut and key, and leaves
#     the user's recordings in %LOCALAPPDATA%\celsiva alone;
#   - the installer, silent, into a folder given with /D= (a space and a
#     Polish letter in it), removed again by UninstallString /S;
#   - the zip: one folder with celsiva.exe, Ikony\ (every bitmap of the
#     project) and README.txt; the program started there runs (CHECK).
# CHECK runs while the program is up and must succeed when it is running as
# it should; it sees WINEPREFIX, DISPLAY and CELSIVA_DIR (the Unix path of the
# folder the program runs from). The default, check_window.sh, waits for the
# window "Celsiva". Exits non-zero with a message on the first failure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
fail() { echo "test_installer.sh: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ $# -ge 2 ] || { echo "usage: $0 INSTALLER ZIP [CHECK [ARG...]]" >&2; exit 2; }
installer=$(readlink -f "$1")
zipfile=$(readlink -f "$2")
shift 2
check=("$@")
[ ${#check[@]} -gt 0 ] || check=("$here/check_window.sh" Celsiva)
[ -f "$installer" ] || fail "no installer at $installer"
[ -f "$zipfile" ] || fail "no zip at $zipfile"
[ -n "${DISPLAY:-}" ] || fail "no X display: run under xvfb-run -a"
# Debian keeps wine64 out of PATH when the 32-bit wine is not installed.
export PATH=$PATH:/usr/lib/wine
for tool in wine64 wineserver winepath unzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian packages wine, wine64, unzip)"
done
version=
if [[ $(basename "$installer") =~ ^celsiva-(.+)-setup\.exe$ ]]; then version=${BASH_REMATCH[1]}; fi

tmp=$(mktemp -d)
export WINEPREFIX=$tmp/wine WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko download; no menu entries or file associations written
# into the desktop of the machine running the test.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# The prefix's Desktop, Documents... are links into HOME: keep them private.
export HOME=$tmp/home
mkdir -p "$HOME"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
started=$SECONDS

step "Wine prefix"
wine64 wineboot -i >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log" >&2; fail "wineboot -i failed"; }
wineserver -w
unix() { winepath -u "$1" 2>/dev/null; }
win_env() { wine64 cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
programs_dir=$(unix "$(win_env ProgramW6432)")
start_menu=$(unix "$(win_env ProgramData)\\Microsoft\\Windows\\Start Menu\\Programs")
local_appdata=$(unix "$(win_env LOCALAPPDATA)")
{ [ -d "$programs_dir" ] && [ -d "$start_menu" ] && [ -d "$local_appdata" ]; } \
  || fail "the Wine prefix lacks Program Files, the Start menu or AppData\\Local"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Celsiva'

# read_key: the uninstall key's values into $tmp/key.txt, as UTF-8; exported
# to a file, since reg query prints in the console's code page and would show
# a Polish letter in a path as a plain one. reg_value NAME: one value from
# there, a string as it is, a number as 0x....
read_key() {
  rm -f "$WINEPREFIX/drive_c/key.reg"
  for _ in 1 2 3; do
    if wine64 reg export "$key" 'C:\key.reg' /y >"$tmp/reg.log" 2>&1 && [ -s "$WINEPREFIX/drive_c/key.reg" ]; then
      iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/key.reg" | tr -d '\r' >"$tmp/key.txt"
      return 0
    fi
    sleep 1
  done
  cat "$tmp/reg.log" >&2
  fail "no uninstall key $key"
}
reg_value() {
  local line
  line=$(grep -F "\"$1\"=" "$tmp/key.txt" | sed -n 1p)
  line=${line#\""$1"\"=}
  case $line in
    dword:*) printf '0x%x\n' "$((16#${line#dword:}))" ;;
    \"*) line=${line#\"}; line=${line%\"}; line=${line//\\\"/\"}; printf '%s\n' "${line//\\\\/\\}" ;;
    *) printf '%s\n' "$line" ;;
  esac
}
# expect_value NAME VALUE
expect_value() {
  [ "$(reg_value "$1")" = "$2" ] || { cat "$tmp/key.txt" >&2; fail "$1 is '$(reg_value "$1")', not '$2'"; }
}
# expect_no_key: the Uninstall key lists its subkeys, Celsiva not among them
# (a failed query is no proof that the key is gone).
expect_no_key() {
  local parent=${key%\\*}
  wine64 reg query "$parent" >"$tmp/parent.txt" 2>&1 || { cat "$tmp/parent.txt" >&2; fail "cannot list $parent"; }
  if tr -d '\r' <"$tmp/parent.txt" | grep -qi '\\Uninstall\\Celsiva$'; then
    fail "the uninstaller left the key $key"
  fi
}

# expect_installed DIR: DIR holds celsiva.exe, the project's bitmaps in Ikony,
# LICENSE.txt and Uninstall.exe.
expect_installed() {
  local dir=$1 f
  for f in celsiva.exe LICENSE.txt Uninstall.exe; do
    [ -f "$dir/$f" ] || fail "not installed: $dir/$f"
  done
  expect_bitmaps "$dir"
}

expect_bitmaps() {
  local f
  for f in "$root"/Ikony/*.bmp; do
    cmp -s "$f" "$1/Ikony/$(basename "$f")" || fail "Ikony/$(basename "$f") missing or different in $1"
  done
}

# run_and_check DIR LAUNCH...: starts the program with LAUNCH (a Wine
# command line), runs CHECK with CELSIVA_DIR=DIR, then closes the program
# (WM_CLOSE, forced after 20 s) and waits until Wine has no process left.
run_and_check() {
  local dir=$1; shift
  "$@" >"$tmp/run.log" 2>&1 &
  local launcher=$!
  if ! CELSIVA_DIR=$dir "${check[@]}"; then
    cat "$tmp/run.log" >&2
    fail "the program started from $dir is not running as it should (check: ${check[*]})"
  fi
  echo "   running; the check passed"
  wine64 taskkill /im celsiva.exe >/dev/null 2>&1 || true
  if ! timeout 20 wineserver -w; then
    echo "   the program did not end within 20 s of being asked to close; ending it" >&2
    wine64 taskkill /f /im celsiva.exe >/dev/null 2>&1 || true
    timeout 20 wineserver -w || fail "the program could not be ended"
  fi
  wait "$launcher" 2>/dev/null || true
}

# uninstall VALUE: runs the uninstall key's VALUE ("C:\...\Uninstall.exe" [/S])
# with /S and waits for DIR to go. The NSIS uninstaller copies itself to the
# temporary folder and returns at once.
uninstall() {
  local cmdline dir=$2 exe args
  read_key
  cmdline=$(reg_value "$1")
  [[ $cmdline =~ ^\"([^\"]+)\"(.*)$ ]] || fail "$1 is not a quoted path: '$cmdline'"
  exe=${BASH_REMATCH[1]} args=${BASH_REMATCH[2]}
  [[ $args == *"/S"* ]] || args="$args /S"
  # shellcheck disable=SC2086  # the arguments from the key, split as Windows would
  wine64 "$exe" $args >/dev/null 2>&1 || fail "$1 ($cmdline) failed"
  for _ in $(seq 120); do
    [ -e "$dir" ] || break
    sleep 0.5
  done
  timeout 60 wineserver -w || true
  [ ! -e "$dir" ] || fail "the uninstaller left $dir behind: $(cd "$dir" && find . | tr '\n' ' ')"
  expect_no_key
}

step "installer, silent, into Program Files"
wine64 "$installer" /S >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "the installer exited with an error"; }
wineserver -w
instdir=$programs_dir/Celsiva
expect_installed "$instdir"
shortcut=$start_menu/Celsiva.lnk
[ -f "$shortcut" ] || fail "no Start-menu shortcut $shortcut"
LC_ALL=C grep -qaF 'C:\Program Files\Celsiva\celsiva.exe' "$shortcut" \
  || fail "the shortcut does not point at C:\Program Files\Celsiva\celsiva.exe"
read_key
expect_value DisplayName Celsiva
expect_value Publisher Celsiva
[ -z "$version" ] || expect_value DisplayVersion "$version"
expect_value DisplayIcon '"C:\Program Files\Celsiva\celsiva.exe",0'
expect_value InstallLocation 'C:\Program Files\Celsiva'
expect_value UninstallString '"C:\Program Files\Celsiva\Uninstall.exe"'
expect_value QuietUninstallString '"C:\Program Files\Celsiva\Uninstall.exe" /S'
size=$(reg_value EstimatedSize)
{ [[ $size =~ ^0x[0-9a-f]+$ ]] && [ $((size)) -gt 0 ]; } || fail "EstimatedSize is '$size'"
echo "   files, shortcut and uninstall key are there (EstimatedSize $((size)) KiB)"

step "the program from the Start-menu shortcut"
run_and_check "$instdir" wine64 start 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Celsiva.lnk'

step "uninstaller, silent, keeps the recordings"
recording=$local_appdata/celsiva/recordings/celsiva-20260101-120000.txt
mkdir -p "$(dirname "$recording")"
printf '1;12:00:00;20.0;20.0;20.0;20.0;20.0;20.0;20.0;20.0;' >"$recording"
uninstall QuietUninstallString "$instdir"
[ ! -e "$shortcut" ] || fail "the uninstaller left the shortcut $shortcut"
[ -f "$recording" ] || fail "the uninstaller removed the user's recording $recording"
echo "   files, shortcut and key are gone; the recording stays"

step "installer, silent, with /D="
# /D= takes the rest of the command line, spaces and all, unquoted: typed as
# in cmd, since Wine would quote an argument with spaces.
cp "$installer" "$WINEPREFIX/drive_c/celsiva-setup.exe"
wine64 cmd /c 'C:\celsiva-setup.exe /S /D=C:\Pomiary testowe\Celsiva ł' >"$tmp/install.log" 2>&1 \
  || { cat "$tmp/install.log" >&2; fail "the installer with /D= exited with an error"; }
wineserver -w
otherdir=$(unix 'C:\Pomiary testowe\Celsiva ł')
expect_installed "$otherdir"
read_key
expect_value InstallLocation 'C:\Pomiary testowe\Celsiva ł'
[ ! -e "$instdir" ] || fail "with /D= the installer still wrote into $instdir"
uninstall UninstallString "$otherdir"
echo "   installed into the folder given and removed again"

step "zip"
unzip -q "$zipfile" -d "$tmp/zip" || fail "cannot unpack $zipfile"
tops=$(cd "$tmp/zip" && ls -A)
{ [ "$(printf '%s\n' "$tops" | wc -l)" -eq 1 ] && [ -d "$tmp/zip/$tops" ]; } \
  || fail "the zip does not unpack to one folder: $(printf '%s ' "$tops")"
zipdir=$tmp/zip/$tops
[ -f "$zipdir/celsiva.exe" ] || fail "no celsiva.exe in the zip's folder"
[ -s "$zipdir/README.txt" ] || fail "no README.txt in the zip's folder"
expect_bitmaps "$zipdir"
# Where it was unpacked, as a double click in Explorer starts it: the
# program's own folder is the working directory.
run_and_check "$zipdir" wine64 start /d "$(winepath -w "$zipdir")" "$(winepath -w "$zipdir/celsiva.exe")"

echo "test_installer.sh: all checks passed in $((SECONDS - started)) s"
