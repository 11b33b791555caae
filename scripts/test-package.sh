#!/usr/bin/env bash
# Tries the Debian package on a pristine Debian 12 root, changing nothing on this machine: builds it,
# installs it with apt, starts it as a desktop session would at login, checks the socket, the tray icon
# and the hidden window, purges it and checks what is left (tests/package/install-start-purge.sh).
# Takes 15 to 25 minutes of both cores (the build dependencies are downloaded and JUCE compiled afresh),
# so it runs apart from scripts/test.sh. Needs root and the shared fresh-debian tool (VB_FRESH_DEBIAN,
# by default ../shared/tools/fresh-debian.sh beside this checkout); only tracked files are copied in.
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${VB_FRESH_DEBIAN:-$PWD/../shared/tools/fresh-debian.sh}"
exec bash "$tool" . 'bash tests/package/install-start-purge.sh'
