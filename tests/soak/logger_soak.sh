#!/bin/sh
# Soak test of the headless logger (not part of CI; about 15 minutes): builds
# celsiva-logger and the simulator in Release in their own build directory,
# then runs tests/soak/logger_soak.py, which floods the logger with readings
# through the simulator's pseudo-terminal, with line noise, an unplug and
# replug every 100 000 readings, three kill -9 of the logger (a supervisor
# loop restarts it as systemd's Restart=on-failure would) and two restarts
# of a real mosquitto on 127.0.0.1 while a persistent-session subscriber
# counts the published readings. Afterwards it checks the recordings against
# what the simulator sent, the files' rotation, the logger's memory and
# descriptors and the subscriber's count, prints a summary with the figures
# and exits non-zero when any check fails. Its work directory (logs,
# recordings) is kept and printed.
#
#   tests/soak/logger_soak.sh [--readings N] [--plain] [--no-mqtt] [--build-dir DIR]
#                        [more options of tests/soak/logger_soak.py, see its --help]
#
# Defaults: 1 800 000 readings (a day at the full line rate), line noise,
# MQTT on, --trace (the logger's -v log of each reading received settles
# what an open's input flush discarded), build-logger-soak in the source tree.
set -eu

usage() {
    sed -n '2,21p' "$0"
    exec python3 "$(dirname "$0")/logger_soak.py" --help
}
. "$(dirname "$0")/logger_tools_build.sh"

exec python3 "$src/tests/soak/logger_soak.py" --logger "$build/logger/celsiva-logger" \
    --sim "$build/tools/celsiva-sim" --trace "$@"
