#!/usr/bin/env bash
# Demo: the phone's screen through the framesink plug-in. `phonesim stream` serves a moving test
# pattern on 127.0.0.1:5037, the browser host loads the plug-in and plays a page that connects to
# it, the plug-in paints every picture (off-screen, or in a window when DISPLAY is set), and the
# host writes PNG snapshots. Then the same through Debian's adb server, as on a user's machine:
# `phonesim adbd` is an Android device that adb reaches with `adb connect`, the adb server (started
# here with a throw-away HOME, stopped by its PID) listens on 127.0.0.1:5037, and the page asks it
# for the device's video. Ends by itself and prints what it showed.
set -euo pipefail

build=${1:?usage: framesink.sh <build-dir>}
bin=$(cd "$build" && pwd)/bin
for program in browser phonesim phonesim-stream phonesim-adbd; do
  [[ -x $bin/$program ]] || { echo "framesink demo: $bin/$program is not built" >&2; exit 1; }
done

out=$(mktemp -d /tmp/framesink-demo.XXXXXX)
server_pid=
adb_pid=
device_pid=
cleanup() {
  for pid in "$server_pid" "$adb_pid" "$device_pid"; do
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  done
}
trap cleanup EXIT

size=640x360
frames=90

# The page: the decoder choice, then the connect message. Each handshake string carries its
# length as 4 hex digits in front, which is how the stream server knows where it ends.
cat >"$out/page.txt" <<'PAGE'
# framesink demo page
"software"
{"type": "connectH264", "hostCommand": "0012host:transport-any", "clientCommand": "000avideo:h264", "password": "0000"}
PAGE

"$bin/phonesim" stream --size "$size" --fps 30 --keyint 30 --frames "$frames" >"$out/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q "listening on" "$out/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "listening on" "$out/server.log"; then
  echo "framesink demo: the stream server did not start:" >&2
  cat "$out/server.log" >&2
  exit 1
fi

mode=(--snapshot-every 30)
where="off-screen"
if [[ -n ${DISPLAY:-} ]]; then
  mode+=(--window)
  where="in a window on $DISPLAY"
fi
status=0
"$bin/browser" --size "$size" --script "$out/page.txt" --snapshot-dir "$out" "${mode[@]}" \
  --snapshot-at-exit --idle-exit-ms 1500 --timeout-ms 120000 >"$out/host.log" 2>"$out/plugin.log" ||
  status=$?
wait "$server_pid" || true
server_pid=

echo "framesink demo: phonesim streamed a ${size} test pattern, the browser host painted it ${where}"
grep -E "^phonesim-stream: (client connected|sent)" "$out/server.log" | sed 's/^/  /'
grep -E "^(message|host|snapshot|summary):" "$out/host.log" | sed 's/^/  /'
if [[ $status -ne 0 ]]; then
  echo "framesink demo: the host ended with status $status; plug-in log in $out/plugin.log" >&2
  exit 1
fi
if ! grep -q '^message: decoder-ready' "$out/host.log" || ! ls "$out"/exit.png >/dev/null 2>&1; then
  echo "framesink demo: nothing was painted; see $out" >&2
  exit 1
fi
if [[ -x $bin/browser-e2e-tool ]]; then
  echo "  frame numbers read back from the snapshots:"
  for png in "$out"/frame-*.png "$out"/exit.png; do
    [[ -e $png ]] && echo "    $(basename "$png"): $("$bin/browser-e2e-tool" png-frame "$png")"
  done
fi

# The same viewer through Debian's adb server and a device behind it.
adb=$(command -v adb || true)
[[ -n $adb ]] || adb=/usr/lib/android-sdk/platform-tools/adb
if [[ ! -x $adb || ! -x $bin/phonesim-adbd ]]; then
  echo "framesink demo: adb or phonesim-adbd is missing; the step through adb is skipped"
  echo "framesink demo: snapshots and logs are in $out"
  exit 0
fi
mkdir -p "$out/adb/home"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
serial=127.0.0.1:$port
"$bin/phonesim" adbd --port "$port" --size "$size" --fps 30 --keyint 30 --frames "$frames" \
  >"$out/adb/device.log" 2>&1 &
device_pid=$!
HOME=$out/adb/home "$adb" -P 5037 nodaemon server >"$out/adb/server.log" 2>&1 &
adb_pid=$!
# Every adb command only while our server runs: a client that finds no server starts one itself.
adb_cmd() {
  kill -0 "$adb_pid" 2>/dev/null || { echo "framesink demo: the adb server ended" >&2; return 1; }
  HOME=$out/adb/home "$adb" -P 5037 "$@"
}
python3 - <<'WAIT' || { echo "framesink demo: the adb server did not start; see $out/adb" >&2; exit 1; }
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", 5037), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
WAIT
adb_cmd connect "$serial" >"$out/adb/connect.log" 2>&1 || true
for _ in $(seq 1 100); do
  adb_cmd devices | grep -q "^$serial[[:space:]]device" && break
  sleep 0.1
done
if ! adb_cmd devices | grep -q "^$serial[[:space:]]device"; then
  echo "framesink demo: adb does not list $serial as a device; see $out/adb" >&2
  exit 1
fi
host_command="host:transport:$serial"
cat >"$out/adb/page.txt" <<PAGE
# framesink demo page, through adb
"software"
{"type": "connectH264", "hostCommand": "$(printf '%04x' ${#host_command})$host_command", "clientCommand": "000avideo:h264", "password": "00040000"}
PAGE
status=0
"$bin/browser" --size "$size" --script "$out/adb/page.txt" --snapshot-dir "$out/adb" "${mode[@]}" \
  --snapshot-at-exit --idle-exit-ms 1500 --timeout-ms 120000 >"$out/adb/host.log" \
  2>"$out/adb/plugin.log" || status=$?
kill "$adb_pid" && wait "$adb_pid" || true
adb_pid=
wait "$device_pid" || true
device_pid=
echo "framesink demo: then through Debian's adb server ($("$adb" version | head -1)): phonesim adbd" \
  "was the device $serial, the page asked adb for \"$host_command\", the host painted it ${where}"
grep -E "^phonesim-adbd: (server CNXN|stream|served)" "$out/adb/device.log" | sed 's/^/  /'
grep -E "^(message|summary):" "$out/adb/host.log" | sed 's/^/  /'
if [[ $status -ne 0 ]] || ! grep -q '^message: decoder-ready' "$out/adb/host.log" ||
  [[ ! -e $out/adb/exit.png ]]; then
  echo "framesink demo: nothing was painted through adb; see $out/adb" >&2
  exit 1
fi
if [[ -x $bin/browser-e2e-tool ]]; then
  echo "  last picture through adb: $("$bin/browser-e2e-tool" png-frame "$out/adb/exit.png")"
fi
echo "framesink demo: snapshots and logs are in $out"
