#!/usr/bin/env bash
# Installs what is missing, builds, and runs each component's demo against the simulated phone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/configure.sh
cmake --build build -j"$(nproc)"
status=0
for demo in scripts/demo/*.sh; do
  [ -e "$demo" ] || continue
  name=$(basename "$demo" .sh)
  echo
  echo "================ demo: $name ================"
  if ! bash "$demo" "$PWD/build"; then
    echo "demo $name FAILED"
    status=1
  fi
done
echo
if [ "$status" -eq 0 ]; then echo "all demos finished"; else echo "some demos failed"; fi
exit "$status"
