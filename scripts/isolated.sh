#!/usr/bin/env bash
# Runs a command in its own network namespace (a private loopback) with a private /var/tmp, so that two
# test runs on one machine do not share the bridge's fixed port or its machine-wide instance lock.
# Needs root. Usage: scripts/isolated.sh <command> [args...]
set -euo pipefail
exec unshare --net --mount --fork bash -c 'ip link set lo up && mount -t tmpfs vb-tmp /var/tmp && exec "$@"' isolated "$@"
