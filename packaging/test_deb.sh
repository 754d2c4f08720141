#!/usr/bin/env bash
# Builds the two Debian packages, celsiva (the window) and celsiva-logger (the
# headless logger, no GUI library), and checks their contents and
# dependencies. Then installs the logger, runs it and has systemd check its
# unit, and removes it; installs the window, starts it from a directory
# without bitmaps under Xvfb and checks that it keeps running and shows its
# toolbar; removes the package at the end.
#
# Usage: packaging/test_deb.sh [options] [build-dir]
#   build-dir        where to configure and build (default: <repo>/build-deb);
#                    it is configured with the install prefix /usr
#   --no-install     only build and check the package (no root needed)
#   --keep           leave the packages installed afterwards
#   --uninstall      only remove the installed packages and exit
#   --maintainer "Name <address>"
#                    build with this Maintainer (CELSIVA_PACKAGE_MAINTAINER);
#                    without it the build directory's setting stays
#
# lintian checks each package: any error or warning fails the run, except that
# the default maintainer (no real address) may draw the contact tags
# bogus-mail-host and bogus-mail-host-in-debian-changelog.
#
# Needs root (or password-less sudo) to install. Exits non-zero on any failure.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=""
INSTALL=1
KEEP=0
UNINSTALL_ONLY=0
MAINTAINER_ARGS=()
while [ $# -gt 0 ]; do
  arg=$1; shift
  case "$arg" in
    --no-install) INSTALL=0 ;;
    --keep) KEEP=1 ;;
    --uninstall) UNINSTALL_ONLY=1 ;;
    --maintainer)
      [ $# -gt 0 ] || { echo "--maintainer needs a value" >&2; exit 2; }
      MAINTAINER_ARGS=("-DCELSIVA_PACKAGE_MAINTAINER=$1"); shift ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) BUILD="$arg" ;;
  esac
done
BUILD="$(realpath -m "${BUILD:-$REPO/build-deb}")"   # apt-get takes a package file by its path only

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then SUDO="sudo -n"; fi
fi
as_root() {
  if [ "$(id -u)" -eq 0 ] || [ -n "$SUDO" ]; then $SUDO "$@"
  else fail "root (or password-less sudo) is needed for: $*"; fi
}

# remove_package [package] (default celsiva); its program /usr/bin/<package>
# must be gone afterwards.
remove_package() {
  local pkg=${1:-celsiva}
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y "$pkg" >/dev/null
    ok "package $pkg removed"
  fi
  [ ! -e "/usr/bin/$pkg" ] || fail "/usr/bin/$pkg still there after removal"
}

if [ "$UNINSTALL_ONLY" -eq 1 ]; then
  remove_package celsiva-logger
  remove_package celsiva
  exit 0
fi

# --- tools ----------------------------------------------------------------
need_pkgs=()
need() { command -v "$1" >/dev/null || need_pkgs+=("$2"); }
need cmake cmake
need ninja ninja-build
need cpack cmake
need dpkg-shlibdeps dpkg-dev
need file file          # CPack uses it to find the ELF files for dpkg-shlibdeps
need desktop-file-validate desktop-file-utils
need appstreamcli appstream
need lintian lintian
if [ "$INSTALL" -eq 1 ]; then
  need systemd-analyze systemd
  need readelf binutils
  need xvfb-run xvfb
  need xauth xauth
  need import imagemagick
  need compare imagemagick
fi
if [ "${#need_pkgs[@]}" -gt 0 ]; then
  echo "installing missing tools: ${need_pkgs[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${need_pkgs[@]}" >/dev/null
fi

# --- build the package ------------------------------------------------------
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCELSIVA_BUILD_TESTS=OFF -DCELSIVA_BUILD_BENCH=OFF -DCELSIVA_BUILD_FUZZ=OFF -DCELSIVA_SANITIZE= \
  ${MAINTAINER_ARGS[@]+"${MAINTAINER_ARGS[@]}"} >/dev/null
cmake --build "$BUILD" --target celsiva celsiva-logger -- -j2 >/dev/null
rm -f "$BUILD"/celsiva_*.deb "$BUILD"/celsiva-logger_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
# the_deb NAME: the one NAME_*.deb cpack made
the_deb() {
  shopt -s nullglob
  local debs=("$BUILD/$1"_*.deb)
  shopt -u nullglob
  [ "${#debs[@]}" -eq 1 ] || fail "expected one $1_*.deb in $BUILD, found ${#debs[@]}"
  echo "${debs[0]}"
}
DEB="$(the_deb celsiva)"
LOGGER_DEB="$(the_deb celsiva-logger)"
ok "built $(basename "$DEB") and $(basename "$LOGGER_DEB")"

# --- package metadata -------------------------------------------------------
field() { dpkg-deb -f "${2:-$DEB}" "$1"; }
version="$(field Version)"
arch="$(field Architecture)"
[ "$(basename "$DEB")" = "celsiva_${version}_${arch}.deb" ] || fail "file name $(basename "$DEB") is not celsiva_${version}_${arch}.deb"
[ "$(field Package)" = "celsiva" ] || fail "package name is '$(field Package)'"
[ "$(field Section)" = "science" ] || fail "section is '$(field Section)'"
[ "$arch" = "$(dpkg --print-architecture)" ] || fail "architecture is '$arch'"
depends="$(field Depends)"
echo "Depends: $depends"
echo "$depends" | grep -q "libwx_gtk3u_core-3.2" || echo "$depends" | grep -q "libwxgtk3.2" \
  || fail "Depends has no wxWidgets runtime"
echo "$depends" | grep -q "libc6" || fail "Depends has no libc6 (shlibdeps did not run?)"
ok "metadata: celsiva $version $arch, section science, computed Depends"

# --- package contents -------------------------------------------------------
contents="$(dpkg-deb -c "$DEB" | awk '{print $6}')"
expect=(
  ./usr/bin/celsiva
  ./usr/share/applications/celsiva.desktop
  ./usr/share/metainfo/io.github.celsiva.Celsiva.metainfo.xml
  ./usr/share/icons/hicolor/16x16/apps/celsiva.png
  ./usr/share/icons/hicolor/32x32/apps/celsiva.png
  ./usr/share/icons/hicolor/48x48/apps/celsiva.png
  ./usr/share/icons/hicolor/scalable/apps/celsiva.svg
  ./usr/share/doc/celsiva/copyright
  ./usr/share/doc/celsiva/changelog.gz
  ./usr/share/man/man1/celsiva.1.gz
)
for f in polacz pomiar odswiez zapisz odtworz info termometr_{1..8}; do
  expect+=("./usr/share/celsiva/Ikony/$f.bmp")
done
for f in "${expect[@]}"; do
  grep -qxF "$f" <<<"$contents" || fail "package lacks $f"
done
if grep -q "celsiva-sim" <<<"$contents"; then fail "the simulator must not be packaged"; fi
if grep -q "^./usr/local" <<<"$contents"; then fail "package installs under /usr/local"; fi
if grep -qE "celsiva-logger|systemd|examples" <<<"$contents"; then
  fail "the window's package holds the logger's files: $(grep -E "celsiva-logger|systemd|examples" <<<"$contents" | tr '\n' ' ')"
fi
ok "contents: program, ${#expect[@]} files checked, no simulator, nothing of the logger"

# The packaged metadata files are valid.
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$DEB" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/celsiva.desktop" || fail "invalid .desktop"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/io.github.celsiva.Celsiva.metainfo.xml" >/dev/null \
  || fail "invalid metainfo"
file "$unpacked/usr/bin/celsiva" | grep -q "ELF" || fail "usr/bin/celsiva is not a program"
ok "desktop entry and metainfo validate"

# Licence, changelog and manual page.
doc="$unpacked/usr/share/doc/celsiva"
head -n1 "$doc/copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  || fail "copyright is not in the machine-readable format"
grep -q "^License: MIT" "$doc/copyright" || fail "copyright names no MIT licence"
# The project has no public address: a Source field would send readers to someone else's.
! grep -q "^Source:" "$doc/copyright" || fail "copyright names a Source address: $(grep "^Source:" "$doc/copyright")"
grep -q "<project_license>MIT</project_license>" "$unpacked/usr/share/metainfo/io.github.celsiva.Celsiva.metainfo.xml" \
  || fail "metainfo has no project_license MIT"
# check_changelog DOC_DIR DEB: the changelog of the source package celsiva,
# for this version, signed by the package's maintainer.
check_changelog() {
  # Read whole, not piped into a reader that stops early: under pipefail the
  # writer's SIGPIPE would fail the check once the changelog outgrows a pipe.
  local text first
  text=$(zcat "$1/changelog.gz")
  first=${text%%$'\n'*}
  [ "$first" = "celsiva ($version) unstable; urgency=medium" ] \
    || fail "$1/changelog.gz does not start with version $version: $first"
  grep -q "^ -- $(field Maintainer "$2")  " <<<"$text" || fail "$1/changelog.gz is not signed by the maintainer"
}
check_changelog "$doc" "$DEB"
# It is a well-formed Debian changelog entry both when made from the history
# and when made from a tree without one; from a checkout it lists the last commit.
cl_dir="$unpacked/.changelog-check"   # goes with the unpacked tree
mkdir "$cl_dir"
zcat "$doc/changelog.gz" >"$cl_dir/from-history"
mkdir "$cl_dir/tree" && cp "$REPO/CMakeLists.txt" "$cl_dir/tree/"
bash "$REPO/packaging/make_changelog.sh" "$cl_dir/tree" "$version" "$(field Maintainer)" "$cl_dir/none.gz"
zcat "$cl_dir/none.gz" >"$cl_dir/no-history"
for f in from-history no-history; do
  parsed="$(dpkg-parsechangelog -l "$cl_dir/$f" -S Version 2>"$cl_dir/err")" || true
  [ "$parsed" = "$version" ] && [ ! -s "$cl_dir/err" ] || fail "changelog ($f) does not parse: $(cat "$cl_dir/err")"
done
if git -C "$REPO" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  last="$(git -C "$REPO" log -1 --no-merges --format=%s | cut -c1-40)"
  grep -qF -- "  * $last" "$cl_dir/from-history" || fail "changelog lacks the last commit: $last"
fi
man_text="$(MANWIDTH=80 man -l "$unpacked/usr/share/man/man1/celsiva.1.gz" 2>&1)" || fail "manual page does not format"
for s in CELSIVA_COM_DIR COM33 /dev/ttyUSB0 dialout recordings; do
  grep -q -- "$s" <<<"$man_text" || fail "manual page does not mention $s"
done
ok "copyright (machine-readable, MIT), changelog for $version, manual page"

# Debian's own package checker: run_lintian DEB
default_maintainer="$(sed -n 's/^set(CELSIVA_PACKAGE_MAINTAINER "\([^"]*\)".*/\1/p' "$REPO/packaging/install.cmake")"
run_lintian() {
  local deb=$1 pkg lintian_rc=0 lintian_out complaints
  pkg="$(field Package "$deb")"
  lintian_out="$(lintian --no-cfg --fail-on none "$deb" 2>"$unpacked.lintian-err")" || lintian_rc=$?
  if [ "$lintian_rc" -ne 0 ]; then
    cat "$unpacked.lintian-err" >&2
    fail "lintian did not run on $pkg (exit $lintian_rc)"
  fi
  rm -f "$unpacked.lintian-err"
  [ -z "$lintian_out" ] || echo "$lintian_out" | sed "s/^/  lintian: /"
  complaints="$(grep -E '^[EW]: ' <<<"$lintian_out" || true)"
  if [ "$(field Maintainer "$deb")" = "$default_maintainer" ]; then
    complaints="$(grep -vE "^E: $pkg: (bogus-mail-host|bogus-mail-host-in-debian-changelog) " <<<"$complaints" || true)"
    echo "note: default maintainer '$default_maintainer'; set -DCELSIVA_PACKAGE_MAINTAINER for a real package"
  fi
  [ -z "$complaints" ] || fail "lintian on $pkg:"$'\n'"$complaints"
  ok "lintian on $pkg: no error or warning$([ "$(field Maintainer "$deb")" = "$default_maintainer" ] && echo " beyond the default maintainer's address")"
}
run_lintian "$DEB"

# --- the logger's package ---------------------------------------------------
[ "$(basename "$LOGGER_DEB")" = "celsiva-logger_${version}_${arch}.deb" ] \
  || fail "file name $(basename "$LOGGER_DEB") is not celsiva-logger_${version}_${arch}.deb"
for f in Package:celsiva-logger Source:celsiva Version:"$version" Architecture:"$arch" Section:science \
         Maintainer:"$(field Maintainer)"; do
  [ "$(field "${f%%:*}" "$LOGGER_DEB")" = "${f#*:}" ] || fail "celsiva-logger's ${f%%:*} is '$(field "${f%%:*}" "$LOGGER_DEB")', not '${f#*:}'"
done
logger_depends="$(field Depends "$LOGGER_DEB")"
echo "Depends (celsiva-logger): $logger_depends"
for lib in libc6 libwxbase3.2 libmosquitto1 libmicrohttpd12; do
  grep -q "$lib" <<<"$logger_depends" || fail "celsiva-logger's Depends lacks $lib"
done
# No desktop: neither the package nor the program itself needs a GUI library.
gui_libs='gtk|libx11|libxcb|cairo|pango|gdk|libwx_gtk|libwxgtk'
! grep -qiE "$gui_libs" <<<"$logger_depends" || fail "celsiva-logger depends on a GUI library: $logger_depends"
logger_unpacked="$unpacked/.logger"
dpkg-deb -x "$LOGGER_DEB" "$logger_unpacked"
needed="$(readelf -d "$logger_unpacked/usr/bin/celsiva-logger" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
! grep -qiE "$gui_libs" <<<"$needed" || fail "celsiva-logger links a GUI library: $needed"
ok "metadata: celsiva-logger $version $arch from source celsiva, no GUI library (links: $needed)"

logger_contents="$(dpkg-deb -c "$LOGGER_DEB" | awk '$1 !~ /^d/ {print $6}' | sort)"
logger_expect="$(printf '%s\n' \
  ./usr/bin/celsiva-logger \
  ./usr/lib/systemd/system/celsiva-logger.service \
  ./usr/lib/systemd/user/celsiva-logger.service \
  ./usr/share/doc/celsiva-logger/changelog.gz \
  ./usr/share/doc/celsiva-logger/copyright \
  ./usr/share/doc/celsiva-logger/examples/celsiva.conf \
  ./usr/share/man/man1/celsiva-logger.1.gz | sort)"
[ "$logger_contents" = "$logger_expect" ] \
  || fail "celsiva-logger's files differ from the expected ones:"$'\n'"$(diff <(echo "$logger_expect") <(echo "$logger_contents") || true)"
ldoc="$logger_unpacked/usr/share/doc/celsiva-logger"
file "$logger_unpacked/usr/bin/celsiva-logger" | grep -q "ELF" || fail "usr/bin/celsiva-logger is not a program"
cmp -s "$ldoc/copyright" "$doc/copyright" || fail "celsiva-logger's copyright differs from the window's"
check_changelog "$ldoc" "$LOGGER_DEB"
cmp -s "$ldoc/examples/celsiva.conf" "$REPO/packaging/celsiva.conf" || fail "the example configuration is not packaging/celsiva.conf"
cmp -s "$logger_unpacked/usr/lib/systemd/system/celsiva-logger.service" "$REPO/packaging/celsiva-logger.service" \
  || fail "the system unit is not packaging/celsiva-logger.service"
cmp -s "$logger_unpacked/usr/lib/systemd/user/celsiva-logger.service" "$REPO/packaging/celsiva-logger-user.service" \
  || fail "the user unit is not packaging/celsiva-logger-user.service"
man_text="$(MANWIDTH=80 man -l "$logger_unpacked/usr/share/man/man1/celsiva-logger.1.gz" 2>&1)" \
  || fail "the logger's manual page does not format"
grep -qE "^ *celsiva-logger +- nagrywanie" <<<"$man_text" || fail "the logger's manual page has no NAME line"
for s in "Celsiva $version" --prometheus-textfile keep_days dialout \
         /usr/share/doc/celsiva-logger/examples/celsiva.conf; do
  grep -qF -- "$s" <<<"$man_text" || fail "the logger's manual page does not mention $s"
done
ok "celsiva-logger contents: program, system and user unit, manual page, example configuration, copyright, changelog"
run_lintian "$LOGGER_DEB"

[ "$INSTALL" -eq 1 ] || { echo "PASS (package checks only)"; exit 0; }

# --- install and run the logger ---------------------------------------------
remove_package celsiva-logger
remove_package celsiva
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$LOGGER_DEB" >/dev/null
if [ "$KEEP" -eq 0 ]; then
  trap 'rm -rf "$unpacked"; remove_package celsiva-logger' EXIT
fi
dpkg-query -W -f='${Status}' celsiva-logger | grep -q "install ok installed" || fail "celsiva-logger not installed"
! dpkg-query -W -f='${Status}' celsiva 2>/dev/null | grep -q "install ok installed" \
  || fail "installing celsiva-logger installed the window as well"
[ "$(command -v celsiva-logger)" = "/usr/bin/celsiva-logger" ] || fail "celsiva-logger is not /usr/bin/celsiva-logger on PATH"
[ "$(celsiva-logger --version)" = "celsiva-logger $version" ] || fail "celsiva-logger --version says '$(celsiva-logger --version)'"
help_text="$(celsiva-logger --help)" || fail "celsiva-logger --help failed"
grep -q "^Użycie: celsiva-logger" <<<"$help_text" || fail "celsiva-logger --help shows no usage: $help_text"
ok "celsiva-logger installed; --version and --help answer"
# systemd checks the installed units: their programs exist, the manual page
# they point to is there, every setting is known (an unknown one is only a
# message, hence the check for silence). The user manager it sets up for the
# user unit needs a runtime directory, which a CI job has none of.
mkdir -m 700 "$unpacked/.runtime"
for unit in system user; do
  verify_args=()
  [ "$unit" = user ] && verify_args=(--user)
  verify_out="$(XDG_RUNTIME_DIR="$unpacked/.runtime" systemd-analyze "${verify_args[@]}" verify "/usr/lib/systemd/$unit/celsiva-logger.service" 2>&1)" \
    || fail "systemd-analyze verify on the $unit unit:"$'\n'"$verify_out"
  [ -z "$verify_out" ] || fail "systemd-analyze verify complains about the $unit unit:"$'\n'"$verify_out"
done
ok "systemd-analyze verify: system and user unit"
if [ "$KEEP" -eq 0 ]; then
  remove_package celsiva-logger
  for f in /usr/lib/systemd/system/celsiva-logger.service /usr/lib/systemd/user/celsiva-logger.service; do
    [ ! -e "$f" ] || fail "$f still there after removal"
  done
fi

# --- install and start the window -------------------------------------------
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$DEB" >/dev/null
if [ "$KEEP" -eq 0 ]; then
  trap 'rm -rf "$unpacked"; remove_package' EXIT
fi
! dpkg-query -W -f='${Status}' celsiva-logger 2>/dev/null | grep -q "install ok installed" || [ "$KEEP" -eq 1 ] \
  || fail "installing celsiva installed the logger as well"
dpkg-query -W -f='${Status}' celsiva | grep -q "install ok installed" || fail "package not installed"
[ "$(command -v celsiva)" = "/usr/bin/celsiva" ] || fail "celsiva is not /usr/bin/celsiva on PATH"
ok "installed with apt-get"

# Run from an empty directory: no Ikony there, nothing beside /usr/bin/celsiva,
# so the toolbar can only come from the installed data directory.
rundir="$(mktemp -d)"
trap 'rm -rf "$unpacked" "$rundir"; [ "$KEEP" -eq 1 ] || remove_package' EXIT
cat >"$rundir/run.sh" <<'EOF'
#!/usr/bin/env bash
# Runs inside xvfb-run: start, wait, screenshot, check, stop.
cd "$(dirname "$0")"
celsiva >celsiva.log 2>&1 &
pid=$!
sleep 3
import -window root screen.png
if kill -0 "$pid" 2>/dev/null; then echo running >state; else echo exited >state; fi
kill -TERM "$pid" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
EOF
chmod +x "$rundir/run.sh"
xvfb-run -a -s "-screen 0 1024x768x24" "$rundir/run.sh"
[ "$(cat "$rundir/state" 2>/dev/null)" = "running" ] \
  || { cat "$rundir/celsiva.log" >&2 || true; fail "celsiva did not keep running"; }
[ -s "$rundir/screen.png" ] || fail "no screenshot"
ok "celsiva started from $rundir and kept running"

# The toolbar shows the installed bitmaps: find the first and the last main
# tool's bitmap in the upper part of the screen (the frame is centred).
convert "$rundir/screen.png" -crop 1024x260+0+0 +repage "$rundir/top.png"
for f in polacz info; do
  metric="$(compare -metric AE -fuzz 2% -subimage-search "$rundir/top.png" \
            "$unpacked/usr/share/celsiva/Ikony/$f.bmp" null: 2>&1 >/dev/null | awk '{print $1}')" || true
  case "$metric" in
    0) ;;
    *) cp "$rundir/screen.png" "$BUILD/test_deb_screen.png"
       fail "bitmap $f.bmp not on screen (mismatching pixels: ${metric:-?}); screenshot: $BUILD/test_deb_screen.png" ;;
  esac
done
cp "$rundir/screen.png" "$BUILD/test_deb_screen.png"
ok "toolbar bitmaps on screen (screenshot: $BUILD/test_deb_screen.png)"

echo "PASS"
