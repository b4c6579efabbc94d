#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test ombrel. Safe to run again:
# packages already present are kept, and the capture library is rebuilt only when its recipe changed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh must run as root (it installs packages)" >&2
    exit 1
fi

packages=(
    # toolchain
    g++ cmake ninja-build pkg-config ccache lld
    # libraries the programs link
    protobuf-compiler libprotobuf-dev libboost-system-dev libboost-date-time-dev libwebsocketpp-dev
    libssl-dev openssl zlib1g-dev liblz4-dev rapidjson-dev libspdlog-dev libfmt-dev
    libgtest-dev libgmock-dev
    # what the tests drive
    iptables iproute2 util-linux procps fuse3 libfuse3-dev btrfs-progs dmsetup squashfs-tools
    # the DNS parser's fuzz target (clang's libFuzzer runtime)
    libclang-rt-dev
    # what the capture library's build needs
    clang bpftool libbpf-dev libelf-dev libtbb-dev libjsoncpp-dev libre2-dev uthash-dev libvalijson-dev
    patch xz-utils dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian 12's own capture library is an old snapshot with another device name; its headers must not be
# found by mistake.
if dpkg-query -W -f='${Status}' libfalcosecurity0-dev 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq libfalcosecurity0-dev >/dev/null
fi

"$here/build-falcosecurity-libs.sh"
