#!/bin/sh
# Long figures of the logger with MQTT (not part of CI): builds celsiva-logger
# and the simulator in Release in their own build directory (the soak's), then
# runs bench/site_figures.py against a real mosquitto on 127.0.0.1:
#
#   bench/site_figures.sh outage SECONDS   the broker stopped for SECONDS while
#                                          one logger runs at the line rate:
#                                          time to catch up, memory held, every
#                                          recorded reading at the subscriber
#   bench/site_figures.sh site SECONDS     ten loggers, each with its own
#                                          simulator at the line rate, into one
#                                          broker for SECONDS: their total
#                                          process CPU, the broker's, every
#                                          recorded reading at the subscriber
#
# The figures are taken with 600 s; a short run (30 s) is a quick check.
# More options (--loggers, --warmup, --after, --work): see
# bench/site_figures.py --help; --build-dir DIR is this script's.
set -eu

usage() {
    sed -n '2,18p' "$0"
    exit 0
}
. "$(dirname "$0")/../tests/soak/logger_tools_build.sh"

exec python3 "$src/bench/site_figures.py" --logger "$build/logger/celsiva-logger" \
    --sim "$build/tools/celsiva-sim" "$@"
