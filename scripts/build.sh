#!/bin/sh
# Configure, build and install the modules (Release, -O2).
# QOR_BUILD (default build) and QOR_INSTALL (default install) pick the folders;
# QOR_CMAKE_ARGS adds cache settings to the first configure of a new folder.
set -eu
cd "$(dirname "$0")/.."
BUILD="${QOR_BUILD:-build}"
INSTALL="${QOR_INSTALL:-install}"
GEN=""
command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
# Configure every time (cheap): picks up modules whose sources appeared since.
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" >/dev/null
else
  cmake -S . -B "$BUILD" $GEN -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 ${QOR_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)"
cmake --install "$BUILD" --prefix "$INSTALL" >/dev/null
