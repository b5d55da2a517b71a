#!/bin/sh
# Install dependencies, build, and run all tests (C++ unit tests and pytest).
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
if [ -f build/CTestTestfile.cmake ]; then
  (cd build && ctest --output-on-failure)
fi
set +e
/usr/bin/python3 -m pytest -q -p no:cacheprovider -n "${QOR_TEST_WORKERS:-4}" tests "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "no test ran" >&2
  exit 1
fi
exit "$rc"
