#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*_fuzz.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for SECONDS
# (default 60), one after the other, starting from its seed corpus and the
# kept crashing inputs. Exits non-zero on any finding (a crash, a broken
# promise, a hang, a leak); the input that found it is left in
# build-fuzz/findings/NAME/. Once the fault is fixed, keep that input in
# fuzz/regressions/NAME/, where every test run replays it.
#
#   scripts/fuzz.sh [SECONDS [PATTERN]]   TALVEX_FUZZ_BUILD=dir to build elsewhere
#
# PATTERN keeps only the targets whose names contain it (zmodem, kermit_).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
pattern=${2:-}
build=${TALVEX_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_FUZZ=ON \
  -DTALVEX_SANITIZE=ON -DTALVEX_BENCH=OFF >/dev/null
targets=()
for source in fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  [[ "$target" == *"$pattern"* ]] && targets+=("$target")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no target matches '$pattern'" >&2
  exit 2
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  inputs=("$work")
  for kept in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
    [ -d "$kept" ] && inputs+=("$kept")
  done
  echo "== $name: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 "${inputs[@]}" 2>"$build/$name.log"; then
    status=1
    echo "FINDING in $name: see $findings/ and $build/$name.log"
    tail -n 40 "$build/$name.log"
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$build/$name.log" || true
done
exit $status
