#!/bin/sh
# Soak test of the live link (not part of CI): builds the soak program in
# Release in its own build directory and runs it under Xvfb against the
# simulator at line rate, with noise, random splits and two unplug/replug
# cycles. Prints a summary; exits non-zero when any check fails. The
# program records into a fresh XDG_DATA_HOME under /tmp (kept afterwards, its
# path is printed); the recordings are checked against what the device sent.
#
#   tests/soak/soak.sh [--minutes M] [--seed S] [--plain] [--build-dir DIR]
#
# Defaults: 10 minutes, a seed from the clock, build-soak in the source tree.
# --plain: replies back to back without noise or splits (about 19 a second;
# an hour then brings more readings than the table holds, so it wraps).
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
minutes=${CELSIVA_SOAK_MINUTES:-10}
build="$src/build-soak"
seed=${CELSIVA_SOAK_SEED:-}

while [ $# -gt 0 ]; do
    case "$1" in
        --minutes) minutes=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --plain) export CELSIVA_SOAK_PLAIN=1; shift ;;
        --build-dir) build=$2; shift 2 ;;
        -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
        *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j2 link_soak celsiva-sim

data=$(mktemp -d "${TMPDIR:-/tmp}/celsiva-soak-data-XXXXXX")
export XDG_DATA_HOME="$data"
echo "soak: recordings in $data/celsiva/recordings"

export CELSIVA_SOAK_MINUTES="$minutes"
if [ -n "$seed" ]; then export CELSIVA_SOAK_SEED="$seed"; fi
exec xvfb-run -a "$build/tests/link_soak" --minutes "$minutes"
