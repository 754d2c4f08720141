#!/usr/bin/env bash
# Cross-builds what the Windows program links and Debian has no MinGW package
# of: wxWidgets for MSW and libpng, both static, from Debian's own source
# packages (zlib comes from libz-mingw-w64-dev). The result goes to a cache
# outside the checkout, keyed by the versions of both sources and of the
# compiler, so only the first build on a machine pays for it.
#
# Prints the toolkit's prefix as its last line of standard output.
#   CELSIVA_WIN_CACHE   where the cache lives (default ~/.cache/celsiva/windows)
set -euo pipefail

HOST=x86_64-w64-mingw32
CACHE=${CELSIVA_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/celsiva/windows}
JOBS=$(nproc 2>/dev/null || echo 2)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
log() { echo "== $*" >&2; }

# apt-get source needs deb-src entries: the same registry, suites and
# components as the machine's own deb entries, never another host.
ensure_deb_src() {
  if apt-cache showsrc wxwidgets3.2 2>/dev/null | grep '^Version:' >/dev/null; then return; fi
  local dir=/etc/apt/sources.list.d tmp
  tmp=$(mktemp)
  if [ -f "$dir/debian.sources" ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' "$dir/debian.sources" >"$tmp"
    as_root install -m 644 "$tmp" "$dir/celsiva-deb-src.sources"
  fi
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$tmp"
    as_root install -m 644 "$tmp" "$dir/celsiva-deb-src.list"
  fi
  rm -f "$tmp"
  log "deb-src entries added; updating the package lists"
  as_root apt-get update -q >&2
}

# The source package's versions, newest first.
src_versions() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -uVr; }

# fetch PACKAGE DIR: downloads and unpacks the newest version the registry
# still serves (a security update's files can be gone while the index still
# names them), Debian's patches applied. Prints the unpacked directory.
fetch() {
  local pkg=$1 dir=$2 v
  mkdir -p "$dir"
  for v in $(src_versions "$pkg"); do
    if (cd "$dir" && apt-get source -q --download-only "$pkg=$v" >&2 2>/dev/null); then
      local dsc; dsc=$(ls "$dir/${pkg}_${v#*:}.dsc")
      rm -rf "$dir/src-$pkg"
      dpkg-source --no-check -x "$dsc" "$dir/src-$pkg" >&2
      echo "$v" >"$dir/src-$pkg/.celsiva-version"
      echo "$dir/src-$pkg"
      return 0
    fi
    log "$pkg $v could not be fetched; trying an older version"
  done
  echo "no version of the source package $pkg could be fetched" >&2
  return 1
}

# Only what the program uses: the base and core libraries (the grid, the
# toolbar, the dialogs and the test helpers are in core), without the controls,
# dialogs, image formats and network parts it never touches. The sources lack
# the bundled jpeg, tiff and expat libraries, and nothing here needs them.
# Precompiled headers: the toolkit's own headers make most of each file's
# compile time, and the first build is what a new machine waits for.
WX_OPTS=(--with-msw --disable-shared --enable-unicode --disable-debug_info --enable-pch
  --with-zlib=sys --with-libpng=sys --without-libjpeg --without-libtiff --without-expat
  --with-regex=builtin --without-liblzma --without-opengl
  --disable-xrc --disable-html --disable-aui --disable-ribbon --disable-propgrid
  --disable-richtext --disable-stc --disable-webview --disable-mediactrl --disable-sockets
  --disable-dataviewctrl --disable-treelist --disable-calendar --disable-datepick --disable-timepick
  --disable-animatectrl --disable-bannerwindow --disable-richtooltip --disable-addremovectrl
  --disable-editablebox --disable-hyperlink --disable-odcombobox --disable-bmpcombobox
  --disable-commandlinkbutton --disable-wizarddlg --disable-tipdlg --disable-splash
  --disable-actindicator --disable-printarch --disable-postscript --disable-svg --disable-webrequest
  --disable-fswatcher --disable-treebook --disable-toolbook --disable-listbook --disable-choicebook
  --disable-mdi --disable-mdidoc --disable-docview --disable-help --disable-mshtmlhelp
  --disable-htmlhelp --disable-sound --disable-joystick --disable-dialupman --disable-rearrangectrl
  --disable-infobar --disable-fontpicker --disable-colourpicker --disable-filepicker
  --disable-dirpicker --disable-gif --disable-pcx --disable-iff --disable-pnm --disable-tga
  --disable-debugreport --disable-prefseditor --disable-searchctrl --disable-finddlg
  --disable-fontdlg --disable-coldlg --disable-numberdlg --disable-creddlg --disable-miniframe
  --disable-tipwindow --disable-busyinfo --disable-hotkey --disable-secretstore --disable-spellcheck
  --disable-ftp --disable-http --disable-protocols --disable-url --disable-fs_inet --disable-ipc)

ensure_deb_src
WX_V=$(src_versions wxwidgets3.2 | sed -n 1p)
PNG_V=$(src_versions libpng1.6 | sed -n 1p)
CC_V=$($HOST-g++-posix -dumpversion)
# Keyed by the newest versions the registry lists and by the toolkit's options;
# the build records what it really used beside the result.
KEY="wx${WX_V}-png${PNG_V}-gcc${CC_V}-$(printf '%s\n' "${WX_OPTS[@]}" | md5sum | cut -c1-8)"
KEY=${KEY//[^A-Za-z0-9.+_-]/_}
PREFIX=$CACHE/$KEY
if [ -f "$PREFIX/.complete" ]; then
  log "toolkit from the cache: $PREFIX"
  echo "$PREFIX"
  exit 0
fi

WORK=$CACHE/work-$KEY
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK" "$PREFIX"
CCACHE=""
command -v ccache >/dev/null && CCACHE="ccache "
export CC="${CCACHE}$HOST-gcc-posix" CXX="${CCACHE}$HOST-g++-posix"
export AR=$HOST-ar RANLIB=$HOST-ranlib WINDRES=$HOST-windres
export CFLAGS="-O2" CXXFLAGS="-O2"
export CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"

log "libpng from Debian's source"
PNG_SRC=$(fetch libpng1.6 "$WORK")
(cd "$PNG_SRC" && ./configure -q --host=$HOST --build="$(gcc -dumpmachine)" --prefix="$PREFIX" \
   --disable-shared --enable-static --disable-tools >&2 && make -s -j"$JOBS" >&2 && make -s install >&2)

log "wxWidgets for MSW from Debian's source (the first build takes a while)"
WX_SRC=$(fetch wxwidgets3.2 "$WORK")
mkdir -p "$WX_SRC/build-msw"
(cd "$WX_SRC/build-msw" && ../configure -q --host=$HOST --build="$(gcc -dumpmachine)" --prefix="$PREFIX" \
   "${WX_OPTS[@]}" >&2 \
 && make -s -j"$JOBS" >&2 && make -s install >&2)

{ echo "wxwidgets3.2 $(cat "$WX_SRC/.celsiva-version")"; echo "libpng1.6 $(cat "$PNG_SRC/.celsiva-version")"; echo "gcc $CC_V"; } >"$PREFIX/versions.txt"
touch "$PREFIX/.complete"
rm -rf "$WORK"
log "toolkit built in $SECONDS s: $PREFIX"
echo "$PREFIX"
