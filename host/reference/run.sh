#!/bin/sh
# Build what is needed and run the reference host on a program document
# (default: the first example).  Extra arguments go to run_host.py, e.g.
#   host/reference/run.sh host/reference/examples/02_tcp_echo.json
# Installs the Debian packages first when run as root on a fresh machine.
set -eu
cd "$(dirname "$0")/../.."
if [ "$(id -u)" = 0 ]; then ./scripts/deps.sh; fi
./scripts/build.sh
exec /usr/bin/python3 host/reference/run_host.py --install "${QOR_INSTALL:-install}" "$@"
