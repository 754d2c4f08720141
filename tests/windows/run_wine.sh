#!/usr/bin/env bash
# run_wine.sh DIR PROGRAM.exe [ARG...]: runs a Windows test program under
# Wine in the private prefix under DIR, from the program's folder; its exit
# status is the program's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine_env.sh"
dir=$1
shift
wine_env "$dir"
cd "$(dirname "$1")"
exec wine64 "$@"
