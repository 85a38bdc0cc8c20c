#!/usr/bin/env bash
# Builds and tests three times, with warnings as errors: with GCC as built
# for use (RelWithDebInfo), with clang in Release, and with GCC under
# AddressSanitizer and UndefinedBehaviorSanitizer (Debug). The GCC build runs
# every test; the clang and sanitizer builds run all but those labelled
# interop (real peers) and slow (long real time-outs), which say nothing new
# about another compiler and would only repeat their waits (the labels are
# explained in tests/CMakeLists.txt). After the first build it installs that
# build into a temporary prefix and builds and runs a small consumer program
# against the install, once through CMake's find_package and once through
# pkg-config, the same for a C program over the C interface, and installs
# the Python package into a venv to run its suite. Last, every fuzz target
# runs for 5 s. As root it first
# installs the Debian packages the tests need.
#
#   scripts/test.sh          the above: what CI runs
#   scripts/test.sh --all    every test in every build (benchmarks built in
#                            the clang build too), and 30 s for each fuzz target
#
# The tests spend nearly all their time waiting on ptys, peers and timers,
# not on a processor, so each build's tests, and the install checks after
# the first, run in the background while the next build compiles at a lower
# priority, and ctest runs several at once.
# Tests that measure real time run alone (RUN_SERIAL), and the compilers'
# lower priority leaves them the processor when they want it.
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
case "${1:-}" in
  "") ;;
  --all) all=1 ;;
  *)
    echo "usage: scripts/test.sh [--all]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh

scratch=$(mktemp -d)
background=()
cleanup() {
  local pid
  for pid in "${background[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

started=$SECONDS
step() {
  printf '\n== %s (%s, %d s in)\n' "$1" "$(date +%T)" $((SECONDS - started))
}

cores=$(nproc)
ctest_jobs=$((cores * 2))
# Everything in one build, then only what another compiler has something to
# say about in the others.
other_build_tests=(-LE 'interop|slow')
fuzz_seconds=5
if [ $all = 1 ]; then
  other_build_tests=()
  fuzz_seconds=30
fi

# Line tables are all the debug information a test run uses (the
# sanitizers' reports name file and line with them), and full debug
# information would make the GCC builds a quarter slower; the code generated
# is the same. GoogleTest's header is precompiled for the tests.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DTALVEX_WERROR=ON -DTALVEX_PCH=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_DEBUG="-g1" "$@" >/dev/null
  nice -n 10 cmake --build "$dir" -j"$cores"
}

# Tests of one build, in the background: their output goes to a log that
# finish_tests prints whole, so that the build running beside them keeps a
# readable output of its own.
declare -A test_pid
start_tests() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && exec ctest --output-on-failure --no-tests=error --timeout 600 -j"$ctest_jobs" "$@") \
    >"$scratch/$name.log" 2>&1 &
  test_pid[$name]=$!
  background+=($!)
}

failed=()
finish_tests() {
  local name=$1 status=0
  wait "${test_pid[$name]}" || status=$?
  step "Tests, $name"
  cat "$scratch/$name.log"
  [ $status = 0 ] || failed+=("tests, $name")
}

# Every option the command's help lists is described in the manual page.
check_manual() {
  local talvex=$1 page=$2 cmd opt pattern missing=0 text
  text=$(sed 's/\\-/-/g' "$page")
  # shellcheck disable=SC2086 # an empty $cmd is the command itself
  for cmd in "" send receive loopback ports; do
    "$talvex" $cmd --help >/dev/null 2>&1 || continue
    for opt in $("$talvex" $cmd --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
      pattern="${opt}([^a-z-]|\$)"
      if ! [[ $text =~ $pattern ]]; then
        echo "talvex(1) does not describe ${cmd:+$cmd }$opt" >&2
        missing=1
      fi
    done
  done
  return $missing
}

# The install a packager makes, used the two ways a C++ project links a
# library: find_package(Talvex) with talvex::core, and pkg-config.
check_install() {
  local build=$1
  local prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  "$prefix/bin/talvex" --version
  check_manual "$prefix/bin/talvex" "$prefix/share/man/man1/talvex.1"

  cmake -S tests/consumer -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
  nice -n 10 cmake --build "$scratch/consumer"
  timeout 120 "$scratch/consumer/talvex_consumer"

  local pc
  pc=$(dirname "$(find "$prefix" -name talvex.pc -print -quit)")
  local flags
  flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs talvex)
  # shellcheck disable=SC2086 # pkg-config's output is a list of words
  nice -n 10 c++ -std=c++20 -Wall -Wextra -Werror -O2 -o "$scratch/pc_consumer" tests/consumer/consumer.cpp $flags
  timeout 120 "$scratch/pc_consumer"
}

# The installed C interface used from C, the two ways a C project links
# a library: find_package(Talvex) with talvex::c, and pkg-config talvex-c.
# The program runs lrzsz on ptys; the build's drain shim is preloaded into
# the peers. Runs after check_install, on its prefix.
check_c_consumer() {
  local build=$1
  local prefix=$scratch/prefix
  export TALVEX_TEST_SHIM=$PWD/$build/tests/talvex_drain_shim.so
  cmake -S tests/capi -B "$scratch/c_consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror -pedantic" >/dev/null
  cmake --build "$scratch/c_consumer"
  timeout 300 "$scratch/c_consumer/capi_peers"

  local pc flags
  pc=$(dirname "$(find "$prefix" -name talvex-c.pc -print -quit)")
  flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs talvex-c)
  # shellcheck disable=SC2086 # pkg-config's output is a list of words
  cc -std=c11 -Wall -Wextra -Werror -pedantic -O2 -o "$scratch/pc_c_consumer" tests/capi/capi_peers.c $flags \
    -pthread -lutil "-Wl,-rpath,$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir talvex-c)"
  timeout 300 "$scratch/pc_c_consumer"
  unset TALVEX_TEST_SHIM
}

# `pip install ./python` into a venv that sees Debian's packages (pytest,
# pyserial) and nothing from elsewhere; the suite then runs from outside
# the source tree, so that it imports the installed package, over the C
# library of check_install's prefix.
check_python_package() {
  local build=$1
  local venv=$scratch/venv
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  "$venv/bin/pip" install --quiet --no-index --no-build-isolation ./python
  (cd "$scratch" && TALVEX_LIBRARY=$(find "$scratch/prefix" -name 'libtalvex_c.so.*.*.*' -print -quit) \
    TALVEX_TEST_SHIM=$OLDPWD/$build/tests/talvex_drain_shim.so \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$OLDPWD/python/tests")
}

# A build that fails stops the script; failing tests, install checks and
# fuzz findings are gathered and reported at the end.
step "Build: GCC, RelWithDebInfo"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
start_tests gcc build

# The install checks wait mostly on transfers, as the tests do: they run
# beside the next build, their output kept for when they end. One that fails
# fails the run at the end, as a failing test does.
(
  set -e
  step "Install and consume"
  check_install build
  step "The C interface, installed, against lrzsz"
  check_c_consumer build
  step "The Python package, installed with pip, against lrzsz"
  check_python_package build
) >"$scratch/install.log" 2>&1 &
install_pid=$!
background+=($!)

step "Build: clang, Release"
clang_options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++)
[ $all = 1 ] || clang_options+=(-DTALVEX_BENCH=OFF)
build build-clang "${clang_options[@]}"
install_status=0
wait $install_pid || install_status=$?
cat "$scratch/install.log"
[ $install_status = 0 ] || failed+=("install checks")
finish_tests gcc
start_tests clang build-clang "${other_build_tests[@]}"

step "Build: GCC, Debug, AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON
finish_tests clang
start_tests asan build-asan "${other_build_tests[@]}"

step "Fuzz targets, ${fuzz_seconds} s each"
nice -n 10 bash scripts/fuzz.sh "$fuzz_seconds" || failed+=("fuzz")
finish_tests asan

if [ ${#failed[@]} -gt 0 ]; then
  step "FAILED: $(printf '%s; ' "${failed[@]}")"
  exit 1
fi
step "All passed"
