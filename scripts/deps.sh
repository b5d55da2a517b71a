#!/bin/sh
# Debian 12 packages needed to build and test (run as root).
set -eu
PKGS="build-essential cmake ninja-build ccache pkg-config python3 python3-dev pybind11-dev
python3-pytest python3-pytest-xdist libgtest-dev libmodbus-dev python3-pymodbus python3-serial python3-serial-asyncio
libmosquitto-dev mosquitto python3-paho-mqtt python3-cryptography openssl libsdbus-c++-dev libsystemd-dev dbus python3-dbusmock"
missing=""
for p in $PKGS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq $missing
fi
