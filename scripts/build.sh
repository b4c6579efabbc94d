#!/usr/bin/env bash
# Configures and builds the project in <clone>/build (after scripts/setup.sh). The compiler cache lives
# outside the clone, so a fresh clone in another folder still hits it.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ombrel/ccache}
export CCACHE_BASEDIR=$src
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
mkdir -p "$CCACHE_DIR"
cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$src/build"
