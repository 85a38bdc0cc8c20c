#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*_fuzz.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for SECONDS
# (default 60), as many at once as there are cores, starting from its seed
# corpus and the kept crashing inputs. Exits non-zero on any finding (a
# crash, a broken promise, a hang, a leak); the input that found it is left in
# build-fuzz/findings/NAME/. Once the fault is fixed, keep that input in
# fuzz/regressions/NAME/, where every test run replays it.
#
#   scripts/fuzz.sh [SECONDS [PATTERN]]   TALVEX_FUZZ_BUILD=dir to build elsewhere,
#                                         TALVEX_FUZZ_JOBS=n to run n at once
#
# PATTERN keeps only the targets whose names contain it (zmodem, kermit_).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
pattern=${2:-}
build=${TALVEX_FUZZ_BUILD:-build-fuzz}
parallel=${TALVEX_FUZZ_JOBS:-$(nproc)}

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

# One target: its findings and log under $build, its summary on stdout,
# non-zero on a finding.
fuzz_one() {
  local target=$1 name=${1%_fuzz}
  local work="$build/corpus/$name" findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  local inputs=("$work") kept
  for kept in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
    [ -d "$kept" ] && inputs+=("$kept")
  done
  echo "== $name: ${seconds}s"
  local status=0
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 "${inputs[@]}" 2>"$build/$name.log"; then
    status=1
    echo "FINDING in $name: see $findings/ and $build/$name.log"
    tail -n 40 "$build/$name.log"
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$build/$name.log" || true
  return $status
}

# A fuzzer keeps one core busy: as many run at once as there are cores, and
# their summaries are printed in the order of the targets.
status=0
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  (fuzz_one "$target" >"$build/${target%_fuzz}.summary"; echo $? >"$build/${target%_fuzz}.status") &
done
wait
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  cat "$build/$name.summary"
  [ "$(cat "$build/$name.status")" = 0 ] || status=1
done
exit $status
