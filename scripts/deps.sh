#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Safe to repeat: it installs only what is
# missing. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libssl-dev libicu-dev libfmt-dev libspdlog-dev libpng-dev libbrotli-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libkeybinder-3.0-dev
  chromium
  ffmpeg tesseract-ocr tesseract-ocr-eng imagemagick
  xvfb openbox xdotool x11-utils xcompmgr xfonts-base fonts-urw-base35 fonts-noto-color-emoji
  desktop-file-utils
  pulseaudio pulseaudio-utils espeak-ng hyperfine openssl curl python3 python3-websockets
  nftables
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from another packager that bundles npm (and conflicts with Debian's npm).
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
