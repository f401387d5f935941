#!/usr/bin/env bash
# Installs every Debian package needed to build chipkey and run its tests.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev openssl libp11-kit-dev
  libcpp-httplib-dev libcurl4-openssl-dev libboost-dev
  libqpdf-dev qpdf libfreetype-dev libharfbuzz-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  qt6-base-dev qt6-qpa-plugins libgl-dev
  softhsm2 apache2
  poppler-utils mupdf-tools libnss3-tools
  python3 python3-websockets python3-cryptography
  fonts-open-sans
  tmux curl ca-certificates
  chromium
  jq
  xvfb trayer xdotool imagemagick
  opensc
  dpkg-dev lintian desktop-file-utils groff-base
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js drives the browser tests; the machine image normally has it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The browser test driver (playwright-core only; it uses Debian's chromium).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$here/tests/browser/node_modules/playwright-core" ]; then
  (cd "$here/tests/browser" && npm ci --no-audit --no-fund --silent)
fi
