#!/usr/bin/env bash
# Set-up, build, run and test Celsiva on a Debian machine.
#   ./dev.sh run     install what is missing, build, start Celsiva against the
#                    simulated thermometer (a reading every second on COM3)
#   ./dev.sh run-logger [SECONDS]
#                    the same with the headless celsiva-logger publishing to a
#                    local mosquitto broker; shows what a subscriber to
#                    celsiva/# receives for 15 s (or SECONDS, or until Ctrl-C)
#   ./dev.sh test    install what is missing, build, run every test and gate
#                    (no tracked file over 1 MB outside docs/ and tests/data/,
#                    plain build, ASan+UBSan, TSan on the link, short fuzz
#                    runs, the Debian package)
#   ./dev.sh test --quick   the plain build's tests only
#   ./dev.sh bench   build in Release and run the benchmarks
#   ./dev.sh windows [--test]
#                    cross-build the Windows program, its zip and installer
#                    into build-windows/packages (the toolkit is built once
#                    and cached in ~/.cache/celsiva/windows); --test also runs
#                    its tests under Wine (part of ./dev.sh test)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
ROOT=$PWD

PACKAGES=(g++ cmake ninja-build pkg-config libwxgtk3.2-dev libcairo2-dev libgtest-dev libbenchmark-dev
          xvfb xauth x11-utils imagemagick clang libclang-rt-14-dev locales dpkg-dev file
          desktop-file-utils appstream lintian openbox libfuse3-dev fuse3 systemd groff-base
          mosquitto mosquitto-clients libmosquitto-dev influxdb prometheus curl python3 tzdata
          dbus-daemon dbus-bin notification-daemon nsis zip unzip wine wine64 g++-mingw-w64-x86-64-posix
          libz-mingw-w64-dev googletest wx3.2-i18n libsqlite3-dev sqlite3 python3-pandas libmicrohttpd-dev nodejs chromium openssl)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  fi
  # The window's locale test runs under Polish; a fresh system has only C and
  # C.UTF-8, and the locales package has the definition to make it from.
  if ! locale -a 2>/dev/null | grep -qix 'pl_PL.utf8'; then
    echo "== making the pl_PL.UTF-8 locale"
    as_root localedef -i pl_PL -f UTF-8 pl_PL.UTF-8
  fi
  # Debian's nodejs comes without npm; a nodejs from elsewhere brings its own.
  command -v npm >/dev/null || as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q npm
  # The web view's chart library (built into the logger) and the browser
  # test's driver, as the lockfile pins them.
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
}

jobs() { nproc 2>/dev/null || echo 2; }

# build DIR [cmake options...]
build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j"$(jobs)"
}

TESTS_PASSED=0
run_ctest() {
  local dir=$1; shift
  local log; log=$(mktemp)
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure "$@") | tee "$log"
  local n; n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n1)
  rm -f "$log"
  TESTS_PASSED=$((TESTS_PASSED + ${n:-0}))
}

# start_simulator OUT_FILE: the simulated thermometer on COM3, a reading every
# second; sets SIM_PID and SIM_COM_DIR (the directory that holds COM3).
start_simulator() {
  "$ROOT/build/tools/celsiva-sim" --com 3 --auto-ms 1000 >"$1" &
  SIM_PID=$!
  for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.05; done
  SIM_COM_DIR=$(head -n1 "$1")
  [ -n "$SIM_COM_DIR" ] || { echo "the simulator did not start" >&2; exit 1; }
}

# The simulator's output file of ./dev.sh run; global, for the EXIT trap runs
# after cmd_run has returned.
RUN_SIM_OUT=""
run_cleanup() {
  trap - EXIT INT TERM
  stop_pid "$SIM_PID"
  [ -z "$RUN_SIM_OUT" ] || rm -f "$RUN_SIM_OUT"
}

cmd_run() {
  install_packages
  # Only what it runs: the window and the simulator.
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$ROOT/build" -j"$(jobs)" celsiva celsiva-sim
  RUN_SIM_OUT=$(mktemp)
  trap run_cleanup EXIT
  trap 'exit 0' INT TERM
  start_simulator "$RUN_SIM_OUT"
  echo "== simulated thermometer on COM3 ($SIM_COM_DIR/COM3); press the search tool in Celsiva"
  cd "$ROOT/build"
  CELSIVA_COM_DIR="$SIM_COM_DIR" ./celsiva
}

# stop_pid PID: SIGTERM, up to 3 s to go, then SIGKILL.
stop_pid() {
  [ -n "${1:-}" ] || return 0
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

RL_TMP="" RL_SUB="" RL_LOGGER="" RL_BROKER="" SIM_PID=""
run_logger_cleanup() {
  trap - EXIT INT TERM
  stop_pid "$RL_LOGGER"
  stop_pid "$RL_SUB"
  stop_pid "$RL_BROKER"
  stop_pid "$SIM_PID"
  [ -z "$RL_TMP" ] || rm -rf "$RL_TMP"
}

cmd_run_logger() {
  local seconds=${1:-15}
  [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "run-logger: SECONDS must be a whole number above 0" >&2; exit 2; }
  install_packages
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$ROOT/build" -j"$(jobs)" celsiva-logger celsiva-sim
  RL_TMP=$(mktemp -d)
  trap run_logger_cleanup EXIT
  trap 'echo; echo "== stopped"; exit 0' INT TERM

  start_simulator "$RL_TMP/sim.out"

  # A broker of its own on a free port of 127.0.0.1, nothing kept on disk.
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir "$RL_TMP/broker"
  cat >"$RL_TMP/broker/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence false
EOF
  # Its log to a file opened here: started as root, mosquitto runs as the
  # user mosquitto, which may not write into this directory.
  mosquitto -c "$RL_TMP/broker/mosquitto.conf" 2>"$RL_TMP/broker/mosquitto.log" &
  RL_BROKER=$!
  local up=0
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
    sleep 0.1
  done
  [ $up -eq 1 ] || { echo "mosquitto did not start:" >&2; cat "$RL_TMP/broker/mosquitto.log" >&2; exit 1; }

  # The simulator sends a reading every second by itself; the logger asks for
  # none more (interval 0), so the subscriber sees one reading a second.
  cat >"$RL_TMP/celsiva.conf" <<EOF
[link]
interval = 0

[mqtt]
host = 127.0.0.1
port = $port
device = sim
EOF
  mkdir "$RL_TMP/recordings"
  echo "== simulated thermometer on COM3 ($SIM_COM_DIR/COM3), mosquitto on 127.0.0.1:$port"
  echo "== celsiva-logger --port COM3 --config $RL_TMP/celsiva.conf --recordings $RL_TMP/recordings"
  echo "== mosquitto_sub -v -t 'celsiva/#' for ${seconds} s (Ctrl-C stops earlier):"
  mosquitto_sub -h 127.0.0.1 -p "$port" -v -t 'celsiva/#' &
  RL_SUB=$!
  CELSIVA_COM_DIR="$SIM_COM_DIR" "$ROOT/build/logger/celsiva-logger" --port COM3 \
    --config "$RL_TMP/celsiva.conf" --recordings "$RL_TMP/recordings" &
  RL_LOGGER=$!
  sleep "$seconds"
  # The logger first, so that the subscriber shows its goodbye (offline).
  stop_pid "$RL_LOGGER"
  sleep 0.3
  echo "== recorded: $(cat "$RL_TMP"/recordings/celsiva-*.txt 2>/dev/null | grep -o 'T8=' | wc -l) readings in $RL_TMP/recordings (removed now)"
}

# The gate's times, stage by stage, printed at its end (a CI log keeps the tail).
TIMES="" STAGE="" STAGE_T0=0
stage() {
  [ -n "$STAGE" ] && TIMES+="$STAGE $(( SECONDS - STAGE_T0 )) s, "
  STAGE=$1 STAGE_T0=$SECONDS
}

# No large file slips into the repository by accident (a capture, a build
# product): tracked files over 1 MB belong in docs/ or tests/data/ only.
check_large_files() {
  git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  local big
  big=$(git -C "$ROOT" ls-files -z -- ':(exclude)docs/' ':(exclude)tests/data/' |
        (cd "$ROOT" && xargs -0 -r stat -c '%s %n' -- 2>/dev/null) | awk '$1 > 1048576' || true)
  if [ -n "$big" ]; then
    echo "tracked files over 1 MB outside docs/ and tests/data/ (bytes, name):" >&2
    echo "$big" >&2
    exit 1
  fi
}

cmd_test() {
  stage "files"
  check_large_files
  stage "install"
  install_packages
  # Every relative link and heading anchor in the tracked Markdown files
  # (after the install: python3 comes with it).
  python3 "$ROOT/docs/check_links.py"
  local quick=0
  [ "${1:-}" = "--quick" ] && quick=1
  [ $quick -eq 1 ] || start_toolkit_build
  stage "plain"
  echo "== plain build and tests"
  build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCELSIVA_WERROR=ON
  run_ctest "$ROOT/build"
  if [ $quick -eq 1 ]; then echo "tests: $TESTS_PASSED passed, 0 failed"; return 0; fi

  stage "asan"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  build "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCELSIVA_SANITIZE=address,undefined \
        -DCELSIVA_BUILD_BENCH=OFF -DCELSIVA_WERROR=ON
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest "$ROOT/build-asan"

  stage "tsan"
  echo "== ThreadSanitizer on the link"
  build "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCELSIVA_SANITIZE=thread \
        -DCELSIVA_BUILD_BENCH=OFF -DCELSIVA_WERROR=ON
  # glib, pango and fontconfig are not instrumented; their internal threads would
  # only produce reports about code that is not ours.
  TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1" run_ctest "$ROOT/build-tsan" -L link

  stage "fuzz"
  echo "== fuzzing (short runs)"
  CC=clang CXX=clang++ build "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCELSIVA_BUILD_FUZZ=ON \
        -DCELSIVA_BUILD_TESTS=OFF -DCELSIVA_BUILD_BENCH=OFF -DCELSIVA_WERROR=ON
  for f in "$ROOT"/build-fuzz/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    local name; name=$(basename "$f")
    local corpus; corpus=$(mktemp -d)
    echo "-- $name"
    ASAN_OPTIONS=detect_leaks=0 "$f" -max_total_time=60 -print_final_stats=1 "$corpus" "$ROOT/fuzz/seeds/$name" 2>&1 | tail -n 3
    rm -rf "$corpus"
  done
  stage "windows"
  echo "== Windows"
  cmd_windows --test

  stage "deb"
  echo "== Debian package"
  # CI machines are throwaway: there the package is also installed, started
  # under Xvfb and removed again. A developer's machine is left alone.
  if [ "${CI:-}" = "true" ]; then
    "$ROOT/packaging/test_deb.sh" "$ROOT/build-deb"
  else
    "$ROOT/packaging/test_deb.sh" --no-install "$ROOT/build-deb"
  fi
  stage ""
  echo "all gates passed"
  echo "times: ${TIMES}whole gate $SECONDS s"
  echo "tests: $TESTS_PASSED passed, 0 failed"
}

# The Windows program, cross-built with MinGW-w64 against a toolkit built
# from Debian's own sources; its tests run under Wine against the simulator
# of the Linux build beside it.
TOOLKIT_PID="" TOOLKIT_LOG=""
# The toolkit's first build is long and needs nothing else: the gate starts it
# in the background, where it takes up what the tests leave of the CPU.
start_toolkit_build() {
  TOOLKIT_LOG=$(mktemp)
  "$ROOT/tools/windows/build_toolkit.sh" >"$TOOLKIT_LOG" 2>&1 &
  TOOLKIT_PID=$!
}
# Sets TOOLKIT_PREFIX: from the background build when one was started (waited
# for here, in the shell that started it).
find_toolkit() {
  if [ -n "$TOOLKIT_PID" ]; then
    if ! wait "$TOOLKIT_PID"; then
      cat "$TOOLKIT_LOG" >&2
      echo "the toolkit for Windows could not be built" >&2
      exit 1
    fi
    TOOLKIT_PID=""
    grep '^== toolkit' "$TOOLKIT_LOG" || true
    TOOLKIT_PREFIX=$(tail -n1 "$TOOLKIT_LOG")
  else
    TOOLKIT_PREFIX=$("$ROOT/tools/windows/build_toolkit.sh" | tail -n1)
  fi
}

cmd_windows() {
  install_packages
  local t0=$SECONDS
  echo "== the Linux build's simulator and reference program (the Windows tests compare with them)"
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$ROOT/build" -j"$(jobs)" celsiva-sim save_driver
  echo "== the toolkit for Windows"
  find_toolkit
  local prefix=$TOOLKIT_PREFIX
  echo "== the Windows program ($(( SECONDS - t0 )) s so far)"
  build "$ROOT/build-windows" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
        -DwxWidgets_CONFIG_EXECUTABLE="$prefix/bin/wx-config" -DCMAKE_BUILD_TYPE=Release \
        -DCELSIVA_LINUX_BUILD="$ROOT/build" -DCELSIVA_WERROR=ON
  ninja -C "$ROOT/build-windows" windows-packages
  ls -l "$ROOT"/build-windows/packages/*.zip "$ROOT"/build-windows/packages/*.exe
  if [ "${1:-}" = "--test" ]; then
    echo "== the Windows tests under Wine"
    run_ctest "$ROOT/build-windows"
  fi
  echo "== Windows part took $(( SECONDS - t0 )) s"
}

cmd_bench() {
  install_packages
  build "$ROOT/build-release" -DCMAKE_BUILD_TYPE=Release -DCELSIVA_BUILD_TESTS=OFF
  # Benchmarks start links, which record their readings: not into the home directory.
  local data; data=$(mktemp -d)
  trap 'rm -rf "$data"' RETURN
  export XDG_DATA_HOME="$data"
  for b in "$ROOT"/build-release/bench/*_bench "$ROOT"/build-release/bench/*/*_bench; do
    echo "== $(basename "$b")"
    xvfb-run -a -s "-screen 0 1280x1024x24" "$b"
  done
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  run-logger) shift; cmd_run_logger "$@" ;;
  test) shift; cmd_test "$@" ;;
  bench) shift; cmd_bench "$@" ;;
  windows) shift; cmd_windows "$@" ;;
  *) sed -n '2,19p' "$0"; exit 2 ;;
esac
