#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with Clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while on its committed seeds:
#   bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Inputs that reach new code collect in build-fuzz/corpus/<target> (kept
# between runs; copy the good ones into fuzz/corpus/<target> to commit them).
# A crash, hang or sanitizer report leaves its input in
# build-fuzz/crashes/<target>/ and makes the script fail; replay it with
#   build-fuzz/fuzz/<target> build-fuzz/crashes/<target>/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_pdu fuzz_association fuzz_coder fuzz_worklist_query fuzz_hl7_order
                                    fuzz_xml_order fuzz_ini)

bash scripts/deps.sh fuzz
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOSTRAPEL_FUZZ=ON -DOSTRAPEL_TESTS=OFF -DOSTRAPEL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
  log="build-fuzz/$t.log"
  echo "== $t: ${seconds} s"
  # A leak in one run of a target that runs millions of times would sink the
  # machine; a hang shows as a time-out of 10 s on one input.
  if build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=16384 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$t/" \
       "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' '
    echo "$(grep -c . <(ls "build-fuzz/corpus/$t")) inputs in the corpus"
  else
    failed+=("$t")
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (logs in build-fuzz/<target>.log)"
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds} s each without a finding"
