#!/usr/bin/env bash
# Builds and runs every test three times, with warnings as errors: with GCC
# as built for use (RelWithDebInfo), with clang in Release, and with GCC
# under AddressSanitizer and UndefinedBehaviorSanitizer (Debug). After the
# first it installs that build into a temporary prefix and builds and runs a
# small consumer program against the install, once through CMake's
# find_package and once through pkg-config, the same for a C program over
# the C interface, and installs the Python package into a venv to run its
# suite. Last, every fuzz target runs briefly. As root it first installs the Debian packages the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step() {
  printf '\n== %s (%s)\n' "$1" "$(date +%T)"
}

# ctest runs one test at a time: the tests drive real pseudo-terminals, real
# peers and the real clock, and some bound a wait to tens of milliseconds,
# which two tests sharing two cores could overrun.
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DTALVEX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600)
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
  cmake --build "$scratch/consumer"
  timeout 120 "$scratch/consumer/talvex_consumer"

  local pc
  pc=$(dirname "$(find "$prefix" -name talvex.pc -print -quit)")
  local flags
  flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs talvex)
  # shellcheck disable=SC2086 # pkg-config's output is a list of words
  c++ -std=c++20 -Wall -Wextra -Werror -O2 -o "$scratch/pc_consumer" tests/consumer/consumer.cpp $flags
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

step "GCC, RelWithDebInfo"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "Install and consume"
check_install build
step "The C interface, installed, against lrzsz"
check_c_consumer build
step "The Python package, installed with pip, against lrzsz"
check_python_package build
step "clang, Release"
run_suite build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
step "GCC, Debug, AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON
step "Fuzz targets, 15 s each"
bash scripts/fuzz.sh 15
step "All passed"
