#!/usr/bin/env bash
# Set-up, build, run and test Celsiva on a Debian machine.
#   ./dev.sh run     install what is missing, build, start Celsiva against the
#                    simulated thermometer (a reading every second on COM3)
#   ./dev.sh test    install what is missing, build, run every test and gate
#                    (plain build, ASan+UBSan, TSan on the link, short fuzz
#                    runs, the Debian package)
#   ./dev.sh test --quick   the plain build's tests only
#   ./dev.sh bench   build in Release and run the benchmarks
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
ROOT=$PWD

PACKAGES=(g++ cmake ninja-build pkg-config libwxgtk3.2-dev libcairo2-dev libgtest-dev libbenchmark-dev
          xvfb xauth x11-utils imagemagick clang libclang-rt-14-dev locales dpkg-dev file
          desktop-file-utils appstream lintian openbox libfuse3-dev fuse3 systemd groff-base
          mosquitto mosquitto-clients libmosquitto-dev influxdb prometheus curl python3 tzdata)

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

cmd_run() {
  install_packages
  build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  local sim_out; sim_out=$(mktemp)
  "$ROOT/build/tools/celsiva-sim" --com 3 --auto-ms 1000 >"$sim_out" &
  local sim=$!
  trap 'kill $sim 2>/dev/null || true; rm -f "$sim_out"' EXIT
  for _ in $(seq 100); do [ -s "$sim_out" ] && break; sleep 0.05; done
  local comdir; comdir=$(head -n1 "$sim_out")
  echo "== simulated thermometer on COM3 ($comdir/COM3); press the search tool in Celsiva"
  cd "$ROOT/build"
  CELSIVA_COM_DIR="$comdir" ./celsiva
}

cmd_test() {
  install_packages
  local quick=0
  [ "${1:-}" = "--quick" ] && quick=1
  echo "== plain build and tests"
  build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  run_ctest "$ROOT/build"
  if [ $quick -eq 1 ]; then echo "tests: $TESTS_PASSED passed, 0 failed"; return 0; fi

  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  build "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCELSIVA_SANITIZE=address,undefined \
        -DCELSIVA_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest "$ROOT/build-asan"

  echo "== ThreadSanitizer on the link"
  build "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCELSIVA_SANITIZE=thread \
        -DCELSIVA_BUILD_BENCH=OFF
  # glib, pango and fontconfig are not instrumented; their internal threads would
  # only produce reports about code that is not ours.
  TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1" run_ctest "$ROOT/build-tsan" -L link

  echo "== fuzzing (short runs)"
  CC=clang CXX=clang++ build "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCELSIVA_BUILD_FUZZ=ON \
        -DCELSIVA_BUILD_TESTS=OFF -DCELSIVA_BUILD_BENCH=OFF
  for f in "$ROOT"/build-fuzz/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    local name; name=$(basename "$f")
    local corpus; corpus=$(mktemp -d)
    echo "-- $name"
    ASAN_OPTIONS=detect_leaks=0 "$f" -max_total_time=60 -print_final_stats=1 "$corpus" "$ROOT/fuzz/seeds/$name" 2>&1 | tail -n 3
    rm -rf "$corpus"
  done
  echo "== Debian package"
  # CI machines are throwaway: there the package is also installed, started
  # under Xvfb and removed again. A developer's machine is left alone.
  if [ "${CI:-}" = "true" ]; then
    "$ROOT/packaging/test_deb.sh" "$ROOT/build-deb"
  else
    "$ROOT/packaging/test_deb.sh" --no-install "$ROOT/build-deb"
  fi
  echo "all gates passed"
  echo "tests: $TESTS_PASSED passed, 0 failed"
}

cmd_bench() {
  install_packages
  build "$ROOT/build-release" -DCMAKE_BUILD_TYPE=Release -DCELSIVA_BUILD_TESTS=OFF
  # Benchmarks start links, which record their readings: not into the home directory.
  local data; data=$(mktemp -d)
  trap 'rm -rf "$data"' RETURN
  export XDG_DATA_HOME="$data"
  for b in "$ROOT"/build-release/bench/*_bench; do
    echo "== $(basename "$b")"
    xvfb-run -a -s "-screen 0 1280x1024x24" "$b"
  done
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  test) shift; cmd_test "$@" ;;
  bench) shift; cmd_bench "$@" ;;
  *) sed -n '2,10p' "$0"; exit 2 ;;
esac
