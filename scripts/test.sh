#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (under ASan and UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/configure.sh
cmake --build build -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build --output-on-failure -j2 "$@"
# The Debian package: a build of its own without sanitizers (installable targets only), cpack and
# lintian. Skipped where those tools are missing.
if [[ $# -eq 0 ]] && command -v cpack >/dev/null && command -v lintian >/dev/null; then
  ctest --test-dir build --output-on-failure -C package -L package
fi
