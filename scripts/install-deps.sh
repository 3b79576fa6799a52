#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the demo need, only those missing.
# With --bench also what the benchmarks compare against (mpv, the viewer's peer) and perf for profiles.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang libclang-rt-14-dev clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libplist-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev libx264-dev ffmpeg
  libjpeg62-turbo-dev libpng-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libx11-dev libxext-dev libxdamage-dev xvfb xauth
  pipewire pipewire-bin wireplumber dbus-daemon libpipewire-0.3-dev pipewire-v4l2
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libsystemd-dev python3-dbus python3-gi
  adb libbluetooth-dev
  chromium xdg-desktop-portal libglib2.0-bin iproute2
  dpkg-dev lintian systemd file
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(mpv linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == *"ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
