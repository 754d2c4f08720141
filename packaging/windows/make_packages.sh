#!/usr/bin/env bash
# make_packages.sh CELSIVA_EXE OUTDIR VERSION
#
# Builds the two Windows packages of the window program into OUTDIR:
#   celsiva-VERSION-setup.exe   the installer (makensis, from celsiva.nsi)
#   celsiva-VERSION-win64.zip   a folder that runs where it is unpacked
# Both hold celsiva.exe, its bitmaps in Ikony\ and LICENSE.txt; the zip also a
# README.txt. The stage they are made from is OUTDIR/celsiva-VERSION-win64.
set -euo pipefail

die() { echo "make_packages.sh: $*" >&2; exit 1; }
[ $# -eq 3 ] || { echo "usage: $0 CELSIVA_EXE OUTDIR VERSION" >&2; exit 2; }
exe=$1 version=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ -f "$exe" ] || die "no program at $exe"
[[ $version =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || die "version '$version' is not numbers with dots (1.1, 1.2.3)"
for tool in makensis zip; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian package: $([ "$tool" = makensis ] && echo nsis || echo zip))"
done
mkdir -p "$2"
out=$(cd "$2" && pwd)
name=celsiva-$version-win64
stage=$out/$name
installer=$out/celsiva-$version-setup.exe
zipfile=$out/$name.zip

rm -rf "$stage"
mkdir -p "$stage/Ikony"
cp "$exe" "$stage/celsiva.exe"
# Without its symbols: a fifth of the size, and nothing a user's machine needs.
x86_64-w64-mingw32-strip "$stage/celsiva.exe" || die "strip failed (Debian package binutils-mingw-w64-x86-64)"
cp "$root"/Ikony/*.bmp "$stage/Ikony/"
# Windows text files: CRLF lines; the README starts with a UTF-8 byte order
# mark so that every Notepad shows its Polish letters.
sed 's/$/\r/' "$root/LICENSE" >"$stage/LICENSE.txt"
{ printf '\xef\xbb\xbf'; sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$here/README.txt.in"; } >"$stage/README.txt"
# The archive records no time of its own making: the same input gives the
# same zip.
touch -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}" \
  "$stage" "$stage"/* "$stage"/Ikony/*

rm -f "$installer" "$zipfile"
makensis -V2 -DVERSION="$version" -DSRCDIR="$stage" -DOUTFILE="$installer" "$here/celsiva.nsi" \
  || die "makensis failed"
# The installer does not need the README; the zip does.
(cd "$out" && find "$name" | LC_ALL=C sort | zip -q -X "$zipfile" -@) || die "zip failed"
echo "$installer"
echo "$zipfile"
