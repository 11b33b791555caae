#!/usr/bin/env bash
# Installs what the bridge needs, builds it and starts it (as root on a fresh Debian 12 machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec "${VB_BUILD_DIR:-build}/vellumark-bridge"
