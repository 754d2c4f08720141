#!/usr/bin/env bash
# Builds the Debian package, checks its contents and dependencies, installs it,
# starts the installed program from a directory without bitmaps under Xvfb and
# checks that it keeps running and shows its toolbar; removes the package at
# the end.
#
# Usage: packaging/test_deb.sh [options] [build-dir]
#   build-dir        where to configure and build (default: <repo>/build-deb);
#                    it is configured with the install prefix /usr
#   --no-install     only build and check the package (no root needed)
#   --keep           leave the package installed afterwards
#   --uninstall      only remove an installed package and exit
#   --maintainer "Name <address>"
#                    build with this Maintainer (CELSIVA_PACKAGE_MAINTAINER);
#                    without it the build directory's setting stays
#
# lintian checks the package: any error or warning fails the run, except that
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
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) BUILD="$arg" ;;
  esac
done
BUILD="${BUILD:-$REPO/build-deb}"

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

remove_package() {
  if dpkg-query -W -f='${Status}' celsiva 2>/dev/null | grep -q "install ok installed"; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y celsiva >/dev/null
    ok "package removed"
  fi
  [ ! -e /usr/bin/celsiva ] || fail "/usr/bin/celsiva still there after removal"
}

if [ "$UNINSTALL_ONLY" -eq 1 ]; then
  remove_package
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
cmake --build "$BUILD" --target celsiva -- -j2 >/dev/null
rm -f "$BUILD"/celsiva_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
shopt -s nullglob
debs=("$BUILD"/celsiva_*.deb)
shopt -u nullglob
[ "${#debs[@]}" -eq 1 ] || fail "expected one celsiva_*.deb in $BUILD, found ${#debs[@]}"
DEB="${debs[0]}"
ok "built $(basename "$DEB")"

# --- package metadata -------------------------------------------------------
field() { dpkg-deb -f "$DEB" "$1"; }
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
ok "contents: program, ${#expect[@]} files checked, no simulator"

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
zcat "$doc/changelog.gz" | head -n1 | grep -qx "celsiva ($version) unstable; urgency=medium" \
  || fail "changelog does not start with version $version: $(zcat "$doc/changelog.gz" | head -n1)"
zcat "$doc/changelog.gz" | grep -q "^ -- $(field Maintainer)  " || fail "changelog is not signed by the maintainer"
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

# Debian's own package checker.
default_maintainer="$(sed -n 's/^set(CELSIVA_PACKAGE_MAINTAINER "\([^"]*\)".*/\1/p' "$REPO/packaging/install.cmake")"
lintian_rc=0
lintian_out="$(lintian --no-cfg --fail-on none "$DEB" 2>"$unpacked.lintian-err")" || lintian_rc=$?
if [ "$lintian_rc" -ne 0 ]; then
  cat "$unpacked.lintian-err" >&2
  fail "lintian did not run (exit $lintian_rc)"
fi
rm -f "$unpacked.lintian-err"
[ -z "$lintian_out" ] || echo "$lintian_out" | sed "s/^/  lintian: /"
complaints="$(grep -E '^[EW]: ' <<<"$lintian_out" || true)"
if [ "$(field Maintainer)" = "$default_maintainer" ]; then
  complaints="$(grep -vE '^E: celsiva: (bogus-mail-host|bogus-mail-host-in-debian-changelog) ' <<<"$complaints" || true)"
  echo "note: default maintainer '$default_maintainer'; set -DCELSIVA_PACKAGE_MAINTAINER for a real package"
fi
[ -z "$complaints" ] || fail "lintian:"$'\n'"$complaints"
ok "lintian: no error or warning$([ "$(field Maintainer)" = "$default_maintainer" ] && echo " beyond the default maintainer's address")"

[ "$INSTALL" -eq 1 ] || { echo "PASS (package checks only)"; exit 0; }

# --- install and start ------------------------------------------------------
remove_package
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$DEB" >/dev/null
if [ "$KEEP" -eq 0 ]; then
  trap 'rm -rf "$unpacked"; remove_package' EXIT
fi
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
