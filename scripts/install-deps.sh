#!/usr/bin/env bash
# Installs every Debian package needed to build chipkey and run its tests.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev openssl libp11-kit-dev
  libcpp-httplib-dev libcurl4-openssl-dev libboost-dev
  libqpdf-dev qpdf libfreetype-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  softhsm2
  poppler-utils mupdf-tools
  python3 python3-websockets python3-cryptography
  fonts-open-sans
  tmux curl ca-certificates
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
