#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the foreground from a temporary
# installation root. Stop it with Ctrl-C.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): must run as root (it installs packages, and the agent itself runs as root); run it as root, or with sudo" >&2
    exit 1
fi
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$src/scripts/setup.sh"
"$src/scripts/build.sh"

root=${OMBREL_ROOT:-$(mktemp -d /tmp/ombrel-agent.XXXXXX)/ombrel-agent}
mkdir -p "$root/bin" "$root/etc" "$root/log" "$root/var/status"
install -m 0755 "$src/build/ombrel" "$src/build/dpi/ombrel-dpi" "$root/bin/"
# Ask for the modern BPF probe; without it the agent waits for the kernel module's device.
touch "$root/var/status/use-falco-ebpf"
[ -f "$root/etc/agent.conf" ] || printf '{\n  "logging.levels": "D"\n}\n' > "$root/etc/agent.conf"
echo "ombrel: installation root $root"
echo "ombrel: log file $root/log/agent.log"
echo "ombrel: bundles in $root/var/telemcache (read them with $src/build/tools/ombrel-bundle-dump)"
exec "$root/bin/ombrel"
