#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build/fuzz and runs every target for a
# bounded time, all at once across the cores. Prints, per target, executions
# per second, coverage reached and the slowest single input; exits 1 when a
# target crashed, leaked, hung (over 5 s on one input) or ran out of memory.
#
#   scripts/fuzz.sh [seconds-per-target] [target-name-pattern]
#
# A finding is left in build/fuzz/artifacts/<target>/; once the program is
# fixed, copy the input into tests/fuzz/regressions/<target>/ so the ordinary
# test suite replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
pattern=${2:-}
out="$root/build/fuzz"
cxx=${LUMENBOX_FUZZ_CXX:-clang++-16}

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMENBOX_FUZZ=ON >/dev/null
targets=()
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  [[ -z "$pattern" || "$name" == *$pattern* ]] && targets+=("$name")
done
# Only the targets and what they link: the window and the executable are not needed.
cmake --build "$out" -j "$(nproc)" --target "${targets[@]}"

seeds="$out/seeds"
rm -rf "$seeds"
/usr/bin/python3 "$root/tests/fuzz/make_seeds.py" "$seeds"
tmp=$(mktemp -d /dev/shm/lumenbox-fuzz-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

run_one() {
  local name=$1
  local corpus="$out/corpus/$name" art="$out/artifacts/$name/"
  mkdir -p "$corpus" "$art"
  local dirs=("$corpus")
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  [ -d "$root/tests/fuzz/regressions/$name" ] && dirs+=("$root/tests/fuzz/regressions/$name")
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LUMENBOX_FUZZ_TMP="$tmp" "$out/tests/fuzz/$name" -max_total_time="$secs" -timeout=5 -rss_limit_mb=1536 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$art" "${dirs[@]}" >"$out/$name.log" 2>&1
}
export -f run_one
export out seeds secs root tmp

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one {}' || status=1

printf '%-22s %10s %8s %12s %s\n' target "exec/s" cov "slowest(s)" result
for name in "${targets[@]}"; do
  log="$out/$name.log"
  eps=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}' || true)
  slow=$(grep -m1 'stat::slowest_unit_time_sec' "$log" | awk '{print $2}' || true)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}' || true)
  result=ok
  if grep -qE '^==[0-9]+==ERROR|SUMMARY: |Test unit written|ALARM: working on the last Unit' "$log"; then
    result="FAILED (see $log)"
    status=1
  fi
  printf '%-22s %10s %8s %12s %s\n' "$name" "${eps:-?}" "${cov:-?}" "${slow:-?}" "$result"
done
exit $status
