#!/usr/bin/env bash
# Demo of camtap with the simulated capture devices: lists them, captures a few seconds of each
# capture type, and shows what camtap-reader and ffprobe say about the files.
# Usage: scripts/demo/camtap.sh <build-dir>
set -euo pipefail

build=$(cd "${1:?usage: camtap.sh <build-dir>}" && pwd)
camtap="$build/bin/camtap"
reader="$build/bin/camtap-reader"
for program in "$camtap" "$reader"; do
  [[ -x "$program" ]] || { echo "camtap demo: $program is missing; build it first" >&2; exit 1; }
done
out="$build/demo/camtap"
rm -rf "$out"
mkdir -p "$out"
export TOLMER_CAPTURE_SIM=1
screen=tolmer-sim-screen-0001
microphone=tolmer-sim-microphone-0001

# Runs camtap with its input on a FIFO, so that commands can be sent over time and the input stays
# open until camtap ends by itself (a photo or a movie) or is told to quit.
fifo="$out/input"
mkfifo "$fifo"
start_camtap() {
  "$camtap" <"$fifo" >"$out/$1.stdout" &
  camtap_pid=$!
  exec 3>"$fifo"
}
send() { printf '%s\n' "$1" >&3; echo "  > $1"; }
wait_camtap() {
  local status=0
  wait "$camtap_pid" || status=$?
  exec 3>&-
  echo "  camtap ended with status $status; its standard output: $(cat "$out/$1.stdout")"
}
probe() {
  ffprobe -v error -show_entries "$2" -of default=noprint_wrappers=1 "$1" | sed 's/^/    /'
}

echo "== list"
start_camtap list
send '{"type":"list"}'
send '{"type":"quit"}'
wait_camtap list

echo "== h264: 3 seconds of the phone screen, turned every 15 pictures"
export TOLMER_CAPTURE_SIM_ROTATE_EVERY=15
start_camtap h264
send "{\"type\":\"capture\",\"capture\":\"h264\",\"filename\":\"$out/screen.bin\",\"id\":\"$screen\"}"
sleep 3
send '{"type":"quit"}'
wait_camtap h264
unset TOLMER_CAPTURE_SIM_ROTATE_EVERY
report=$("$reader" h264 "$out/screen.bin" --out "$out/screen.h264")
echo "  camtap-reader: $report"
echo "  ffprobe $out/screen.h264:"
probe "$out/screen.h264" stream=codec_name,profile,width,height
echo "  decoding errors: $(ffmpeg -nostdin -v error -i "$out/screen.h264" -f null - 2>&1 | wc -l)"

echo "== pcm: 2 seconds of the microphone"
start_camtap pcm
send "{\"type\":\"capture\",\"capture\":\"pcm\",\"filename\":\"$out/mic.bin\",\"id\":\"$microphone\"}"
sleep 2
send '{"type":"quit"}'
wait_camtap pcm
report=$("$reader" pcm "$out/mic.bin" --out "$out/mic.wav")
echo "  camtap-reader: $report"
echo "  ffprobe $out/mic.wav:"
probe "$out/mic.wav" stream=codec_name,sample_rate,channels,duration

echo "== jpg: one photo, one second after the session starts; camtap ends by itself"
start_camtap jpg
send "{\"type\":\"capture\",\"capture\":\"jpg\",\"filename\":\"$out/photo.jpg\",\"id\":\"$screen\"}"
wait_camtap jpg
echo "  ffprobe $out/photo.jpg:"
probe "$out/photo.jpg" stream=codec_name,width,height

echo "== mp4: 3 seconds at the medium preset, ended by stop-mp4; camtap ends by itself"
start_camtap mp4
send "{\"type\":\"capture\",\"capture\":\"mp4\",\"filename\":\"$out/movie.mp4\",\"id\":\"$screen\",\"preset\":\"medium\"}"
sleep 3
send '{"type":"stop-mp4"}'
wait_camtap mp4
echo "  ffprobe $out/movie.mp4:"
probe "$out/movie.mp4" stream=codec_name,width,height,nb_frames:format=format_name,duration

rm -f "$fifo"
echo "== camtap demo done; files in $out"
