#!/usr/bin/env bash
# Configures build/: clang, AddressSanitizer and UndefinedBehaviorSanitizer, the libFuzzer targets,
# warnings as errors. The demo and the tests share this build.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
# ccache, where installed, makes rebuilds of several checkouts cheap; the build never needs it.
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMER_SANITIZE=address -DTOLMER_FUZZ=ON -DTOLMER_WERROR=ON \
  "$@" >/dev/null
