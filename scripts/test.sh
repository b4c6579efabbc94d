#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (arguments go to ctest).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): must run as root (it installs packages, and the tests load the capture probe and use namespaces); run it as root, or with sudo" >&2
    exit 1
fi
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$src/scripts/setup.sh"
"$src/scripts/build.sh"
cd "$src/build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
# With no selection given, every test program also runs whole once, shuffled: ctest runs each test
# in a process of its own and cannot see tests that depend on their order.
if [ "$#" -eq 0 ]; then
    "$src/scripts/test-whole.sh"
fi
