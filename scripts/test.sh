#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$src/scripts/setup.sh"
"$src/scripts/build.sh"
cd "$src/build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
