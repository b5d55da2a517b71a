#!/bin/sh
# Build, then run every benchmark once (figures on standard output).
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
export QOR_INSTALL="${QOR_INSTALL:-install}"
/usr/bin/python3 bench/bench_engine.py "$@"
/usr/bin/python3 bench/bench_socket_modbus.py
/usr/bin/python3 bench/bench_ladder.py
/usr/bin/python3 bench/bench_panel.py
/usr/bin/python3 bench/bench_broker.py
