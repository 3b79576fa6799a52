#!/usr/bin/env bash
# ThreadSanitizer: builds the whole tree with -fsanitize=thread into build-tsan/ and runs the unit
# and end-to-end tests under it, as many times in a row as asked. A run is clean when every test
# passes and no process wrote a ThreadSanitizer report. Reports go to files, one per process, so
# that a report from a child that a harness killed, or that still exited 0, is not missed.
#
# usage: scripts/tsan.sh [runs] [ctest arguments, e.g. -R dalcam]
#   TSAN_BUILD_DIR (default build-tsan) names the build. Each run's test log and reports are kept
#   in <build>/tsan-runs/<n>/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1}
shift || true
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 1)); then
  echo "usage: scripts/tsan.sh [runs] [ctest arguments]" >&2
  exit 2
fi
build=$(realpath -m "${TSAN_BUILD_DIR:-build-tsan}")

bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMER_SANITIZE=thread -DTOLMER_FUZZ=OFF \
  -DTOLMER_BENCH=OFF -DTOLMER_WERROR=ON >/dev/null
cmake --build "$build" -j2

clean=0
for ((i = 1; i <= runs; i++)); do
  out=$build/tsan-runs/$i
  rm -rf "$out"
  mkdir -p "$out"
  # halt_on_error=0: a report does not change what the process does next, so one run shows them
  # all; the exit code 66 still fails a test whose harness checks it.
  # Races inside uninstrumented system libraries are suppressed in scripts/tsan.supp, each with
  # its reason; none of our own code is.
  export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:exitcode=66:log_path=$out/report:suppressions=$PWD/scripts/tsan.supp"
  set +e
  ctest --test-dir "$build" -j2 --output-on-failure "$@" >"$out/ctest.log" 2>&1
  status=$?
  set -e
  reports=$(find "$out" -name 'report.*' | wc -l)
  summary=$(grep -E '% tests passed' "$out/ctest.log" || echo "no test summary")
  if ((status == 0 && reports == 0)); then
    clean=$((clean + 1))
    echo "run $i: clean: $summary"
  else
    echo "run $i: NOT clean: $summary; $reports ThreadSanitizer report(s) in $out"
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Exception|Subprocess)' "$out/ctest.log" | head -20 || true
    for report in $(find "$out" -name 'report.*' | head -5); do
      grep -m1 -E 'WARNING: ThreadSanitizer' "$report" | sed "s|^|  $(basename "$report"): |"
    done
  fi
done
echo "$clean of $runs runs clean"
((clean == runs))
