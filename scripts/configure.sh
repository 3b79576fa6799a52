#!/usr/bin/env bash
# Configures build/: clang, AddressSanitizer and UndefinedBehaviorSanitizer, the libFuzzer targets,
# warnings as errors. The demo and the tests share this build.
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMER_SANITIZE=address -DTOLMER_FUZZ=ON -DTOLMER_WERROR=ON \
  "$@" >/dev/null
