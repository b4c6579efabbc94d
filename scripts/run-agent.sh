#!/usr/bin/env bash
# Installs what is missing, builds the agent, starts the local test service and runs the agent,
# enrolled against that service, in the foreground from a temporary installation root. Stop both
# with Ctrl-C.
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
service_dir=$(dirname "$root")/service
echo "ombrel: installation root $root"
echo "ombrel: log file $root/log/agent.log"
echo "ombrel: bundles waiting in $root/var/telemcache"
echo "ombrel: local test service in $service_dir; the bundles it received are kept in"
echo "ombrel:   $service_dir/received; see their records with"
echo "ombrel:   $src/build/tools/ombrel-bundle-dump $service_dir/received/*.dat"

# The service's name resolves to 127.0.0.1 only inside a private mount namespace, where a copy of
# /etc/hosts with that entry hides the host's own file; the agent trusts the service's test CA
# through SSL_CERT_FILE, as every OpenSSL program does.
export OMBREL_SRC=$src OMBREL_AGENT_ROOT=$root OMBREL_SERVICE_DIR=$service_dir
exec unshare --mount --propagation private bash -c '
set -euo pipefail
mkdir -p "$OMBREL_SERVICE_DIR"
cp /etc/hosts "$OMBREL_SERVICE_DIR/hosts"
echo "127.0.0.1 reg.vellacourts.com" >> "$OMBREL_SERVICE_DIR/hosts"
mount --bind "$OMBREL_SERVICE_DIR/hosts" /etc/hosts
"$OMBREL_SRC/build/tools/ombrel-test-service" --dir "$OMBREL_SERVICE_DIR" \
    --name reg.vellacourts.com --keep-bundles "$OMBREL_SERVICE_DIR/received" \
    > "$OMBREL_SERVICE_DIR/ready" &
service=$!
trap "kill $service 2>/dev/null || true" EXIT
for _ in $(seq 100); do grep -q "^ready" "$OMBREL_SERVICE_DIR/ready" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n "s/.*https=\([0-9]*\).*/\1/p" "$OMBREL_SERVICE_DIR/ready")
[ -n "$port" ] || { echo "ombrel: the local test service did not start" >&2; exit 1; }
export SSL_CERT_FILE=$OMBREL_SERVICE_DIR/ca.pem
if [ ! -f "$OMBREL_AGENT_ROOT/etc/.device.tok" ]; then
    "$OMBREL_AGENT_ROOT/bin/ombrel" --key run-agent-key --server "reg.vellacourts.com:$port" --register
fi
"$OMBREL_AGENT_ROOT/bin/ombrel"
'
