#!/usr/bin/env bash
# Builds every fuzz target (clang, libFuzzer + ASan + UBSan) in build/fuzz and runs each for the
# given time: scripts/fuzz.sh [seconds per target, default 20]. Inputs that add coverage collect in
# build/fuzz/corpus/NAME (the seeds in fuzz/corpus/NAME are only read); a crash or broken invariant
# is saved under build/fuzz/findings/ and makes the script fail. fuzz/NAME.dict (tokens) and
# fuzz/NAME.options (extra libFuzzer flags, one a line) are used when present.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=build/fuzz

# Sanitizer builds need several GB per job; the fuzz targets are few, so four jobs at most.
mem_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(( mem_gb / 4 ))
(( jobs < 1 )) && jobs=1
(( jobs > 4 )) && jobs=4

echo "== fuzz build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DPARLAVOX_FUZZ=ON -DPARLAVOX_WERROR=ON -DPARLAVOX_BUILD_SHELL=OFF \
  -DPARLAVOX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

echo "== fuzz runs (${seconds}s each)"
mkdir -p "$build/findings"
status=0
while read -r name; do
  [[ -n $name ]] || continue
  corpus=$build/corpus/$name
  log=$build/fuzz_$name.log
  mkdir -p "$corpus"
  rm -f "$build/findings/$name-"*
  args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
        -artifact_prefix="$build/findings/$name-")
  [[ -f fuzz/$name.dict ]] && args+=(-dict="fuzz/$name.dict")
  # Extra libFuzzer flags of one target, one a line.
  [[ -f fuzz/$name.options ]] && mapfile -t -O "${#args[@]}" args <"fuzz/$name.options"
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  result=ok
  "$build/fuzz/fuzz_$name" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || result=FAILED
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  findings=$(find "$build/findings" -name "$name-*" | wc -l)
  echo "fuzz_$name: ${execs:-?} executions, $findings findings, corpus $(ls "$corpus" | wc -l) inputs: $result"
  if [[ $result != ok ]]; then
    status=1
    tail -n 30 "$log"
  fi
done <"$build/fuzz/targets.txt"
exit $status
