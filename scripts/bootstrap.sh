#!/usr/bin/env bash
# Installs every system package the suite needs. Idempotent and non-interactive.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  tcl8.6-dev tk8.6-dev libx11-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev
  libvips-dev libheif-dev libvips-tools
  libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev
  libexiv2-dev
  libimage-exiftool-perl
  libsqlite3-dev sqlite3
  libcurl4-openssl-dev
  libcpp-httplib-dev
  nlohmann-json3-dev
  libssl-dev
  libosmium2-dev libprotozero-dev zlib1g-dev libbz2-dev libexpat1-dev
  xvfb xauth x11-apps imagemagick time
  fonts-dejavu-core fonts-symbola
  nodejs wrk libjs-leaflet libjpeg-turbo-progs
  dbus-x11 gvfs xdg-utils
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -y
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
