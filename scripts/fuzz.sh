#!/usr/bin/env bash
# Runs libFuzzer targets for a time budget each, one at a time, starting from the corpus kept in
# the repository. What a run finds is merged back into the kept folder (only inputs that reach
# code no kept input reaches, so the folder stays small), every run is added to fuzz/ledger.tsv, and a table is
# printed: target, runs, runs/s, new coverage, crashes.
#
# usage: scripts/fuzz.sh [seconds per target] [target ...]
#   With no targets, every fuzzer of the build. FUZZ_BUILD_DIR (default build) names the build,
#   FUZZ_NICE (default 19) its priority, FUZZ_NO_BUILD=1 runs the fuzzers as they are built, and
#   FUZZ_COMMIT names the commit they were built from in the ledger (default: the checkout's).
#   Logs and crash inputs are kept in <build>/fuzz-runs/<session>/.
#   scripts/fuzz.sh --ledger prints the runs each target has had, summed over the ledger.
#   scripts/fuzz.sh --minimise [target ...] rewrites kept folders to the fewest inputs that keep
#   their coverage.
# Kept folders are judged by the edges their inputs reach, not by how often (-use_counters=0):
# hit counts would keep thousands of near-copies; the fuzzer finds them again from the edges.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
ledger=$root/fuzz/ledger.tsv

print_ledger() {
  # Plain awk (Debian's is mawk): the sums come out unordered and are sorted by name after.
  printf '%-36s %14s %10s %8s\n' target runs seconds crashes
  awk -F'\t' 'NR > 1 { runs[$3] += $5; secs[$3] += $4; crashes[$3] += $10 }
    END { for (t in runs) printf "%-36s %14d %10d %8d\n", t, runs[t], secs[t], crashes[t] }' \
    "$ledger" | sort
}

if [[ ${1:-} == --ledger ]]; then
  print_ledger
  exit 0
fi

minimise=0
if [[ ${1:-} == --minimise ]]; then
  minimise=1
  shift
  set -- 1 "$@"
fi

seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/fuzz.sh [seconds per target] [target ...]" >&2
  exit 2
fi
build=$(realpath -m "${FUZZ_BUILD_DIR:-build}")
nice_level=${FUZZ_NICE:-19}

if [[ ${FUZZ_NO_BUILD:-0} != 1 ]]; then
  [[ -f $build/build.ninja ]] || bash scripts/configure.sh
  nice -n "$nice_level" cmake --build "$build" --target fuzzers -j2 >/dev/null
fi
manifest=$build/fuzz-targets.tsv

declare -A corpus_of dict_of max_len_of
all=()
while IFS=$'\t' read -r name corpus dict max_len; do
  all+=("$name")
  corpus_of[$name]=$corpus
  dict_of[$name]=$dict
  max_len_of[$name]=$max_len
done <"$manifest"

targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ -n ${corpus_of[$t]+x} ]] || { echo "no fuzzer named $t in $manifest" >&2; exit 2; }
done

if ((minimise)); then
  for t in "${targets[@]}"; do
    kept=$root/${corpus_of[$t]}
    [[ -d $kept ]] || continue
    fresh=$(mktemp -d)
    nice -n "$nice_level" "$build/bin/$t" -merge=1 -use_counters=0 -close_fd_mask=3 \
      -rss_limit_mb=2048 -timeout=20 "$fresh" "$kept" >/dev/null 2>&1 || { echo "$t: minimising failed" >&2; exit 1; }
    echo "$t: $(find "$kept" -type f | wc -l) -> $(find "$fresh" -type f | wc -l) inputs"
    rm -rf "$kept"
    mv "$fresh" "$kept"
    chmod 755 "$kept"
  done
  exit 0
fi

session=$(date -u +%Y%m%dT%H%M%SZ)
out=$build/fuzz-runs/$session
mkdir -p "$out"
commit=${FUZZ_COMMIT:-$(git rev-parse --short HEAD 2>/dev/null || echo unknown)}
[[ -f $ledger ]] || printf 'date\tcommit\ttarget\tseconds\truns\truns_per_s\tnew_units\tcov_start\tcov_end\tcrashes\n' >"$ledger"

rows=()
status=0
for t in "${targets[@]}"; do
  kept=$root/${corpus_of[$t]}
  found=$out/$t.new
  mkdir -p "$kept" "$found"
  args=(-max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=20
        -close_fd_mask=3 -artifact_prefix="$out/$t-")
  [[ ${dict_of[$t]} == - ]] || args+=(-dict="$root/${dict_of[$t]}")
  [[ ${max_len_of[$t]} == - ]] || args+=(-max_len="${max_len_of[$t]}")
  log=$out/$t.log
  start=$(date +%s)
  # New inputs land in the first folder; the kept one is only read.
  set +e
  nice -n "$nice_level" "$build/bin/$t" "${args[@]}" "$found" "$kept" >"$log" 2>&1
  rc=$?
  set -e
  elapsed=$(($(date +%s) - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=${runs:-0}
  cov_start=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -1)
  cov_end=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$out" -maxdepth 1 -name "$t-*" -type f | wc -l)
  if ((rc != 0)) && ((crashes == 0)); then crashes=1; fi
  ((crashes == 0)) || status=1
  before=$(find "$kept" -type f | wc -l)
  merge_args=(-merge=1 -use_counters=0 -close_fd_mask=3 -rss_limit_mb=2048 -timeout=20)
  [[ ${max_len_of[$t]} == - ]] || merge_args+=(-max_len="${max_len_of[$t]}")
  nice -n "$nice_level" "$build/bin/$t" "${merge_args[@]}" "$kept" "$found" \
    >"$out/$t.merge.log" 2>&1 || echo "$t: merging into $kept failed, see $out/$t.merge.log" >&2
  added=$(($(find "$kept" -type f | wc -l) - before))
  rate=$((elapsed > 0 ? runs / elapsed : runs))
  printf '%s\t%s\t%s\t%d\t%d\t%d\t%d\t%s\t%s\t%d\n' "$session" "$commit" "$t" "$elapsed" "$runs" \
    "$rate" "$added" "${cov_start:-0}" "${cov_end:-0}" "$crashes" >>"$ledger"
  rows+=("$(printf '%-36s %12d %9d %6s -> %-6s %+6d %5d %8d' "$t" "$runs" "$rate" \
    "${cov_start:-0}" "${cov_end:-0}" "$(( ${cov_end:-0} - ${cov_start:-0} ))" "$added" "$crashes")")
  echo "${rows[-1]}"
done

echo
printf '%-36s %12s %9s %16s %6s %5s %8s\n' target runs runs/s "edges" "+edges" "+kept" crashes
printf '%s\n' "${rows[@]}"
echo "logs and crash inputs: $out"
exit $status
