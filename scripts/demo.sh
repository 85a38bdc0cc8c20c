#!/usr/bin/env bash
# Builds the talvex command and runs its loopback demo: every available
# protocol, both ends in this one process over a virtual null-modem cable,
# each copy checked against its source. As root it first installs the Debian
# packages the build needs. Extra arguments go to `talvex loopback`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build-only
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target talvex
./build/talvex loopback "$@"
