#!/usr/bin/env bash
# Soak tests: each lifecycle many times over, with the process's resident memory, open descriptors
# and threads reported from the start of the run to its end (none may grow):
#   dalcam_soak     1,000 camera start/stop cycles while the camera server comes and goes
#   framesink_soak  1,000 connects against a stream server that closes at random points
#   camtap_soak     200 captures killed with SIGKILL at random moments, each read back
#   hidlink_soak    1,000 connect/disconnect cycles with typing in between
# They take several minutes each, so the default test command leaves them out (they belong to
# CTest's "soak" configuration). They run on a build without sanitizers (build-soak/): the
# sanitizers' allocators keep freed memory and allocation stacks, which would read as growth.
# usage: scripts/soak.sh [ctest arguments, e.g. -R hidlink]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SOAK_BUILD_DIR:-build-soak}
bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLMER_SANITIZE= -DTOLMER_FUZZ=OFF -DTOLMER_WERROR=ON >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" -C soak -L soak --verbose "$@"
