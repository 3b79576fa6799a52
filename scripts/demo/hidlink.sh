#!/usr/bin/env bash
# Demo: phonesim plays a phone on the simulated radio, hidlink accepts its connection, types a
# word and moves the pointer. Prints hidlink's event lines and what the phone received.
# usage: scripts/demo/hidlink.sh <build-dir>
set -euo pipefail

build=$(cd "${1:?usage: $0 <build-dir>}" && pwd)
bin="$build/bin"
phone_id="00-1a-7d-da-71-13"
word="hello"

work=$(mktemp -d /tmp/hidlink-demo-XXXXXX)
phone_pid=""
hid_pid=""
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  [[ -n "$hid_pid" ]] && kill "$hid_pid" 2>/dev/null || true
  [[ -n "$phone_pid" ]] && kill "$phone_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# hidlink reads ./hidlink.plist from its working directory.
cp "$bin/hidlink.plist" "$work/"
sock="$work/radio.sock"
mkfifo "$work/phone.in" "$work/hid.in"

wait_for() {  # wait_for FILE TEXT: until a line of FILE contains TEXT (at most 20 s)
  for _ in $(seq 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for \"$2\" in $(basename "$1")" >&2
  cat "$1" >&2
  exit 1
}

"$bin/phonesim" bluetooth --socket "$sock" <"$work/phone.in" >"$work/phone.log" 2>&1 &
phone_pid=$!
exec 3>"$work/phone.in"
wait_for "$work/phone.log" "listening"
echo "device $phone_id Pixel 7" >&3

(cd "$work" && TOLMER_BLUETOOTH_SIM="$sock" exec "$bin/hidlink" <"$work/hid.in" >"$work/hid.log" 2>&1) &
hid_pid=$!
exec 4>"$work/hid.in"
wait_for "$work/hid.log" '"ready"'

# Accept mode first; the devices reply shows hidlink has taken it.
echo '{"type":"accept"}' >&4
echo '{"type":"devices"}' >&4
wait_for "$work/hid.log" '"type":"devices"'

# The phone connects and opens its control channel; hidlink opens the interrupt channel back.
echo "connect $phone_id" >&3
echo "open $phone_id control" >&3
wait_for "$work/hid.log" '"channelType":"interrupt"'
echo "open $phone_id interrupt" >&3
wait_for "$work/hid.log" '"channelEvent":"incoming","channelType":"interrupt"'

# Type the word: HID usages a..z are 4..29.
for ((i = 0; i < ${#word}; i++)); do
  c=${word:i:1}
  code=$(($(printf '%d' "'$c") - 97 + 4))
  printf '{"type":"keycode","keycode":%d,"control":false,"alt":false,"meta":false,"shift":false,"id":"%s"}\n' \
    "$code" "$phone_id" >&4
done
# Move the pointer, drag with the first button, scroll.
mouse() {
  printf '{"type":"mouse","x":%d,"y":%d,"button1":%s,"button2":false,"button3":false,"button4":false,"button5":false,"wheel":%d,"pan":0,"id":"%s"}\n' \
    "$1" "$2" "$3" "$4" "$phone_id" >&4
}
mouse 40 20 false 0
mouse -15 5 true 0
mouse 0 0 false -3
frames=$((2 * ${#word} + 3))
echo "wait-frames $frames" >&3
echo "echo all $frames frames received" >&3
wait_for "$work/phone.log" "echo all $frames frames received"

echo '{"type":"quit"}' >&4
exec 4>&-
hid_status=0
wait "$hid_pid" || hid_status=$?
hid_pid=""
echo "quit" >&3
exec 3>&-
wait "$phone_pid" || true
phone_pid=""

echo "== hidlink's output lines"
cat "$work/hid.log"
echo "== what the phone received"
grep -E '^(host connected|sdp-record|channel-open|frame)' "$work/phone.log"

typed=""
for key in $(grep -o 'interrupt keyboard key=[0-9]*' "$work/phone.log" | sed 's/.*key=//'); do
  ((key == 0)) && continue
  typed+=$(printf "\\$(printf '%03o' $((key - 4 + 97)))")
done
mice=$(grep -c 'interrupt mouse' "$work/phone.log" || true)
echo "== the phone saw the word \"$typed\" and $mice pointer reports; hidlink exited with $hid_status"
[[ "$typed" == "$word" && "$mice" == 3 && "$hid_status" == 0 ]]
