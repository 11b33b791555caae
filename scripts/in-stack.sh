#!/usr/bin/env bash
# Runs one test inside the test stack CTest gave it (see scripts/with-stack.sh --slots): in that stack's
# network namespace, with its /var/tmp, X display and JACK server. CTest names the slot in
# CTEST_RESOURCE_GROUP_0_STACK ("id:1,slots:1"). Without prepared slots (a plain with-stack.sh run, or
# ctest on its own) the tests that start the program take a lock instead, so they run one at a time as
# they share its port and instance lock. The test binaries' own test listing runs as it is.
# Usage (CTest calls it): scripts/in-stack.sh <test command> [args...]
set -euo pipefail
if [[ " $* " == *" --gtest_list_tests "* ]]; then exec "$@"; fi

slot="${CTEST_RESOURCE_GROUP_0_STACK:-}"
slot="${slot#id:}"; slot="${slot%%,*}"
env_file="${VB_STACKS:-}/slot-$slot.env"
if [[ -z "$slot" || ! -f "$env_file" ]]; then
  exec flock "${TMPDIR:-/tmp}/vellumark-bridge-tests.lock" "$@"
fi
set -a; source "$env_file"; set +a
exec ip netns exec "$VB_STACK_NETNS" bash -c 'mount --bind "$VB_STACK_VAR_TMP" /var/tmp && exec "$@"' in-stack "$@"
