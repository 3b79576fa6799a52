#!/usr/bin/env bash
# Demo of the virtual camera: camera_client loads libdalcam.so with nobody serving the camera
# socket (the inactive picture shows), then phonesim camera starts serving the test pattern and the
# stream's pictures take over. Snapshots of both are written as PNG. Ends by itself.
set -euo pipefail
build="${1:?usage: dalcam.sh <build-dir>}"
build="$(cd "$build" && pwd)"
for f in bin/camera_client bin/phonesim-camera lib/libdalcam.so; do
  [[ -e "$build/$f" ]] || { echo "dalcam demo: $build/$f is missing (build -DTOLMER_COMPONENTS=dalcam)"; exit 1; }
done
work="$(mktemp -d /tmp/dalcam-demo-XXXXXX)"
server=""
# The server ends by our kill, so its status is not the demo's.
cleanup() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap cleanup EXIT

echo "== dalcam demo (HOME=$work)"
echo "-- camera_client starts the stream; no camera socket yet, so the inactive picture comes"
HOME="$work" "$build/bin/camera_client" --plugin "$build/lib/libdalcam.so" --seconds 7 \
  --png-dir "$work/snapshots" --png-first --check-pattern --y4m "$work/camera.y4m" \
  > "$work/client.out" 2> "$work/plugin.log" &
client=$!
sleep 2.5
echo "-- phonesim camera starts serving the test pattern on $work/.tolmer/tolmer-camera"
HOME="$work" "$build/bin/phonesim-camera" --size 1280x720 > "$work/phonesim.log" 2>&1 &
server=$!
wait "$client"
echo "-- camera_client said:"
sed 's/^/   /' "$work/client.out"
echo "-- plug-in log (first lines of interest):"
grep -E "connected to camera|connection failed|parameter sets|Stream exit" "$work/plugin.log" \
  | head -6 | sed 's/^/   /'
inactive=$(ls "$work/snapshots" | grep -c inactive || true)
stream=$(ls "$work/snapshots" | grep -c stream || true)
echo "-- snapshots in $work/snapshots:"
ls -l "$work/snapshots" | tail -n +2 | sed 's/^/   /'
if [[ "$inactive" -ge 1 && "$stream" -ge 1 ]]; then
  echo "dalcam demo: inactive picture first, then the stream; snapshots written"
  exit 0
fi
echo "dalcam demo: expected an inactive and a stream snapshot"
exit 1
