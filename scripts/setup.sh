#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# Idempotent: apt-get runs only when a package is missing. Uses sudo only when not root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev libegl-dev libxkbcommon-dev
  qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick
  qml6-module-qtquick-window qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates
  qt6-svg-dev qt6-image-formats-plugins qt6-qpa-plugins
  nlohmann-json3-dev libbenchmark-dev
  # HTTPS: Qt's TLS plugins (openssl backend), the library it loads, the
  # system's authorities; openssl also makes the tests' certificates.
  libqt6network6 libssl3 ca-certificates openssl
  fonts-inter-variable fonts-jetbrains-mono fonts-dejavu-core
  python3
  # The tests that bind the discovery port bring up loopback in a network
  # namespace of their own with ip (unshare comes with util-linux).
  iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
