# Sourced by the logger's long-run scripts (logger_soak.sh, site_figures.sh)
# after they define usage(): takes --build-dir DIR out of the arguments
# (default: build-logger-soak in the source tree), calls usage on -h/--help,
# and builds celsiva-logger and the simulator there in Release. Sets $src and
# $build; the other arguments stay in "$@".
# The source tree: up from the calling script until the simulator's source
# (the callers live at different depths).
src=$(cd "$(dirname "$0")" && while [ ! -f tools/celsiva_sim.cpp ] && [ "$PWD" != / ]; do cd ..; done; pwd)
build="$src/build-logger-soak"
n=$#
i=0
while [ "$i" -lt "$n" ]; do
    arg=$1
    shift
    i=$((i + 1))
    case "$arg" in
        --build-dir) build=$1; shift; i=$((i + 1)) ;;
        -h|--help) usage ;;
        *) set -- "$@" "$arg" ;;
    esac
done

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCELSIVA_BUILD_TESTS=OFF -DCELSIVA_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 celsiva-logger celsiva-sim
