#!/usr/bin/env bash
# Builds and runs every test twice: once as built for use, once under
# AddressSanitizer and UndefinedBehaviorSanitizer. As root it first installs
# the Debian packages the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  (cd "$dir" && ctest --output-on-failure --timeout 600)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON
bash scripts/fuzz.sh 15
