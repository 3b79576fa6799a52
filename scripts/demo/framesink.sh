#!/usr/bin/env bash
# Demo: the phone's screen through the framesink plug-in. `phonesim stream` serves a moving test
# pattern on 127.0.0.1:5037, the browser host loads the plug-in and plays a page that connects to
# it, the plug-in paints every picture (off-screen, or in a window when DISPLAY is set), and the
# host writes PNG snapshots. Ends by itself and prints what it showed.
set -euo pipefail

build=${1:?usage: framesink.sh <build-dir>}
bin=$(cd "$build" && pwd)/bin
for program in browser phonesim phonesim-stream; do
  [[ -x $bin/$program ]] || { echo "framesink demo: $bin/$program is not built" >&2; exit 1; }
done

out=$(mktemp -d /tmp/framesink-demo.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then kill "$server_pid"; fi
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
echo "framesink demo: snapshots and logs are in $out"
