#!/usr/bin/env bash
# Fails when a C++ source of the repository is not formatted by .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cc' '*.h' '*.cpp' | xargs -0 -r clang-format --dry-run --Werror
