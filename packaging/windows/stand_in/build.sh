#!/usr/bin/env bash
# build.sh OUTDIR [VERSION]: cross-builds the stand-in celsiva.exe into
# OUTDIR/celsiva.exe with the program's own resources (icon, version, manifest).
# VERSION defaults to the project's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [VERSION]" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
version=${2:-$(sed -n 's/^project(Celsiva VERSION \([0-9.]*\).*/\1/p' "$here/../../../CMakeLists.txt")}
[ -n "$version" ] || { echo "build.sh: no version given and none found in CMakeLists.txt" >&2; exit 2; }
cmake -S "$here" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc \
  -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres -DCELSIVA_VERSION="$version" >/dev/null
ninja -C "$out/build" >/dev/null
cp "$out/build/celsiva.exe" "$out/celsiva.exe"
echo "$out/celsiva.exe"
