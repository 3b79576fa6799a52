#!/usr/bin/env bash
# Demo of the virtual camera as a PipeWire camera: in a private PipeWire session (its own session
# bus, pipewire and wireplumber, nothing of the machine's touched), pipewire_camera publishes
# "Tolmer Screen Capture". A real PipeWire reader (GStreamer's pipewiresrc) first sees the inactive
# picture; a reader that opened the camera at 1280x720 before the phone came keeps that format and
# gets the phone's numbered pattern once phonesim camera serves it; then pipewiresrc and ffmpeg
# through pw-v4l2 read the phone's pictures back at the phone's own size, whose frame numbers are
# printed with the latency from the phone's packet to the PipeWire buffer. Ends by itself.
set -euo pipefail
build="${1:?usage: pipewire_camera.sh <build-dir>}"
build="$(cd "$build" && pwd)"
for f in bin/pipewire_camera bin/phonesim-camera bin/pattern-frames lib/libdalcam.so; do
  [[ -e "$build/$f" ]] || { echo "pipewire camera demo: $build/$f is missing"; exit 1; }
done
for tool in pipewire wireplumber dbus-daemon gst-launch-1.0 pw-v4l2 pw-cli ffmpeg; do
  command -v "$tool" >/dev/null || { echo "pipewire camera demo: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

work="$(mktemp -d /tmp/pipewire-camera-demo-XXXXXX)"
mkdir -p "$work"/{home,state,cache,shots,config/wireplumber/main.lua.d,config/wireplumber/bluetooth.lua.d}
mkdir -m 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
export XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/run/no-system-bus"  # nothing listens there
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PIPEWIRE_CONFIG_DIR
# The machine's sound cards, cameras and Bluetooth stay out of this session.
printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
  > "$work/config/wireplumber/main.lua.d/60-private-session.lua"
echo 'bluez_monitor.enabled = false' > "$work/config/wireplumber/bluetooth.lua.d/60-private-session.lua"

pids=()
# Everything started here is stopped by its PID, newest first.
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

echo "== pipewire camera demo (private session in $work)"
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" > "$work/dbus.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/run/bus"
pipewire > "$work/pipewire.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/run/pipewire-0"
wireplumber > "$work/wireplumber.log" 2>&1 &
pids+=($!)
wait_for 20 sh -c 'pw-cli ls Client 2>/dev/null | grep -q WirePlumber'
echo "-- pipewire $(pipewire --version | sed -n 's/.*libpipewire //p' | head -1), wireplumber and a session bus are running"

# --latency: phonesim stamps its packets with the host clock, so every picture's latency is known.
"$build/bin/pipewire_camera" --plugin "$build/lib/libdalcam.so" --latency > "$work/camera.out" 2> "$work/plugin.log" &
pids+=($!)
camera=$!
wait_for 30 grep -q 'offering' "$work/camera.out"
echo "-- pipewire_camera (no phone yet) said:"
sed 's/^/   /' "$work/camera.out"
echo "-- the node as PipeWire lists it:"
pw-cli ls Node | grep -B1 -A6 '"Tolmer Screen Capture"' | grep -E 'id [0-9]+|node.name|media.class|media.role' \
  | sed 's/^[[:space:]]*/   /'

echo "-- pipewiresrc reads one picture: the plug-in's inactive picture"
timeout 60 gst-launch-1.0 -q pipewiresrc target-object="Tolmer Screen Capture" num-buffers=1 \
  ! video/x-raw,width=1280,height=720 ! videoconvert ! pngenc ! filesink location="$work/shots/inactive.png"
echo "   $work/shots/inactive.png"

echo "-- a reader opens the camera at I420 1280x720, then phonesim camera starts serving the numbered pattern"
gst-launch-1.0 -v pipewiresrc target-object="Tolmer Screen Capture" \
  ! video/x-raw,format=I420,width=1280,height=720 ! filesink location="$work/watcher.i420" \
  > "$work/watcher.log" 2>&1 &
pids+=($!)
watcher=$!
wait_for 30 grep -q 'reader streaming' "$work/camera.out"
"$build/bin/phonesim-camera" --size 640x360 --stamp host > "$work/phonesim.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q 'listening on' "$work/phonesim.log"
# The plug-in retries its connection once a second; the reader keeps its format all along.
wait_for 30 grep -q -- '-> I420 640x360' "$work/camera.out"
sleep 2
kill "$watcher"
wait "$watcher" 2>/dev/null || true
grep -E 'reader format|pictures from' "$work/camera.out" | sed 's/^/   pipewire_camera: /'
grep -o 'pipewiresrc0.GstPad:src: caps = [^;]*' "$work/watcher.log" | sort -u | sed 's/^/   the reader: /'
"$build/bin/pattern-frames" --format i420 --size 1280x720 --stride-align 4 "$work/watcher.i420" | python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin]
f = [l["frame"] for l in lines[:-1]]
phone = [n for n in f if n >= 0]
print("   %d pictures at 1280x720: %d before the phone (the inactive picture), then %d of the phone scaled up, frames %s..%s" % (
      len(f), len(f) - len(phone), len(phone), phone[0] if phone else "-", phone[-1] if phone else "-"))
sys.exit(0 if len(phone) >= 30 and all(n < 0 for n in f[:len(f) - len(phone)]) else 1)'

echo "-- pipewiresrc reads 120 pictures at the phone's own size"
timeout 60 gst-launch-1.0 -v pipewiresrc target-object="Tolmer Screen Capture" num-buffers=120 \
  ! video/x-raw,format=I420,width=640,height=360 ! filesink location="$work/gst.i420" > "$work/gst.log" 2>&1
grep -o 'pipewiresrc0.GstPad:src: caps = [^;]*' "$work/gst.log" | head -1 | sed 's/^/   /'
summary() {  # summary FILE STRIDE-ALIGN: first and last frame number, pictures, gaps
  "$build/bin/pattern-frames" --format i420 --size 640x360 --stride-align "$2" "$1" | python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin]
f = [l["frame"] for l in lines[:-1]]
ok = f and min(f) >= 0 and all(b > a for a, b in zip(f, f[1:]))
gaps = sum(1 for a, b in zip(f, f[1:]) if b != a + 1)
print("   %d pictures, pattern frames %s..%s, %d gaps, %s" % (len(f), f[0] if f else "-",
      f[-1] if f else "-", gaps, "increasing" if ok else "NOT READABLE OR NOT INCREASING"))
sys.exit(0 if ok else 1)'
}
summary "$work/gst.i420" 4
ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s 640x360 -i "$work/gst.i420" \
  -frames:v 1 -y "$work/shots/phone.png"
echo "   $work/shots/phone.png"

echo "-- ffmpeg reads 120 pictures through pw-v4l2 (/dev/video0 made up from PipeWire's cameras)"
timeout 60 pw-v4l2 ffmpeg -hide_banner -loglevel error -f v4l2 -input_format yuv420p \
  -video_size 640x360 -i /dev/video0 -frames:v 120 \
  -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y "$work/v4l2.i420" 2> "$work/ffmpeg.log" || {
  echo "pipewire camera demo: ffmpeg failed:"; cat "$work/ffmpeg.log"; exit 1; }
summary "$work/v4l2.i420" 1

echo "-- pipewire_camera ends; its node goes"
kill "$camera"
wait "$camera" || true
tail -1 "$work/camera.out" | sed 's/^/   /'
tail -1 "$work/camera.out" | python3 -c '
import json, sys
t = json.loads(sys.stdin.read().split(" ", 1)[1])
print("   latency from the phone'"'"'s packet to the PipeWire buffer: p50 %.2f ms, p99 %.2f ms over %d pictures; %d format changes while a reader streamed" % (
      t["latency_p50_ms"], t["latency_p99_ms"], t["latency_samples"], t["renegotiations_while_streaming"]))
sys.exit(0 if t["latency_samples"] > 0 and t["renegotiations_while_streaming"] == 0 else 1)'
if pw-cli ls Node | grep -q '"Tolmer Screen Capture"'; then
  echo "pipewire camera demo: the node is still there"; exit 1
fi
echo "pipewire camera demo: the inactive picture; a reader open before the phone came got the phone's"
echo "pattern in the format it opened with; the pattern read back at the phone's size by pipewiresrc"
echo "and by ffmpeg through pw-v4l2; snapshots in $work/shots"
