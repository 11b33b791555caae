#!/usr/bin/env bash
# Runs a command with the real parts the tests need around it: an X server (Xvfb) with a window manager
# (openbox) and a panel with a system tray (tint2) for the program's windows and tray icon, and a JACK
# server on the dummy driver for live sound. Everything is stopped when the command ends; its exit code
# is returned.
#
# Usage: scripts/with-stack.sh [--slots N] <command> [args...]
#   One stack (default): DISPLAY and JACK_DEFAULT_SERVER are exported to the command.
#   --slots N (root): N stacks, each in a network namespace of its own (its own loopback, so its own
#     port 41890) with a /var/tmp of its own; they are CTest's N "stack" resource slots. The command
#     gets VB_STACKS, the folder that describes them; a ctest command is also told where CTest's
#     description of the slots is (resources.json in that folder).
#     Each test that asks for a stack (RESOURCE_GROUPS stack:1) runs inside the one CTest gives it,
#     through scripts/in-stack.sh. Where namespaces cannot be made (not root, a container without the
#     right, a chroot whose / is no mount point) it says so and makes one stack, as without --slots.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
slots=0
if [[ "${1:-}" == --slots ]]; then slots="$2"; shift 2; fi

export VB_STACKS
VB_STACKS="$(mktemp -d /tmp/vb-stacks.XXXXXX)"
pids=() namespaces=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${namespaces[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$VB_STACKS"
}
trap cleanup EXIT

# Runs a check every tenth of a second until it passes, for ten seconds at most; fails if it never did.
wait_for() {
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# Runs a desktop part (window manager, panel) for as long as the stack's X server (pid) lives. One that
# exits is reported on stderr, with how it ended and the last lines it wrote, and started again, so that
# one lost window manager does not fail every later test of its stack that closes a window.
keep_running() {
  local name="$1" part="$2" xvfb="$3" errors; shift 3
  errors="$(mktemp "$VB_STACKS/errors.XXXXXX")"
  (
    child=""
    trap '[[ -n "$child" ]] && kill "$child" 2>/dev/null; exit 0' TERM
    while kill -0 "$xvfb" 2>/dev/null; do
      "$@" >/dev/null 2>"$errors" & child=$!
      status=0; wait "$child" || status=$?
      kill -0 "$xvfb" 2>/dev/null || break
      { echo "with-stack: $(date +%T) $part of stack $name exited (status $status), starting it again; its last words:"
        tail -n 5 "$errors" | sed 's/^/  /'; } >&2
      sleep 0.2
    done
  ) & pids+=($!)
}

# Starts one stack; its settings go to $VB_STACKS/<name>.env. With a network namespace, every part runs in it.
start_stack() {
  local name="$1" ns="${2:-}" in=()
  [[ -n "$ns" ]] && in=(ip netns exec "$ns")
  local display=$(( 90 + RANDOM % 400 ))
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  "${in[@]}" Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  wait_for env DISPLAY=":$display" "${in[@]}" xdpyinfo || { echo "Xvfb did not start ($name)"; return 1; }
  local xvfb="${pids[-1]}"
  keep_running "$name" openbox "$xvfb" env DISPLAY=":$display" "${in[@]}" openbox
  # The panel starts before the program so that its tray icon docks at once. It runs with Debian's default
  # settings, as a user's panel does: a tray that embeds only icon windows of the screen's own depth.
  keep_running "$name" tint2 "$xvfb" env DISPLAY=":$display" "${in[@]}" tint2 -c /etc/xdg/tint2/tint2rc
  wait_for env DISPLAY=":$display" "${in[@]}" xdotool search --classname tint2 || true
  # JACK under a name no other server has, so the program's default audio device is this server.
  local jack="vb-$$-$name-$RANDOM"
  "${in[@]}" bash "$here/jack-dummy.sh" "$jack" >/dev/null 2>&1 & pids+=($!)
  wait_for env JACK_DEFAULT_SERVER="$jack" "${in[@]}" jack_lsp || { echo "jackd did not start ($name)"; return 1; }
  mkdir -p "$VB_STACKS/$name.var-tmp"
  printf 'DISPLAY=:%s\nJACK_DEFAULT_SERVER=%s\nVB_STACK_NETNS=%s\nVB_STACK_VAR_TMP=%s\n' \
    "$display" "$jack" "$ns" "$VB_STACKS/$name.var-tmp" > "$VB_STACKS/$name.env"
}

if ((slots > 0)) && ! { mountpoint -q / && unshare --net --mount true; } 2>/dev/null; then
  echo "with-stack: no network namespaces here (/ is no mount point, or no right to make them); one stack, its tests one at a time"
  slots=0
fi

if ((slots == 0)); then
  start_stack main
  set -a; source "$VB_STACKS/main.env"; set +a
else
  slot_entries=()
  for ((i = 0; i < slots; i++)); do
    ns="vb-$$-$i"
    ip netns add "$ns"; namespaces+=("$ns")
    ip netns exec "$ns" ip link set lo up
    start_stack "slot-$i" "$ns"
    slot_entries+=("{\"id\":\"$i\",\"slots\":1}")
  done
  (IFS=,; echo "{\"version\":{\"major\":1,\"minor\":0},\"local\":[{\"stack\":[${slot_entries[*]}]}]}") > "$VB_STACKS/resources.json"
  # ctest's option that names the resources file (its name is put together so it reads as ctest's own).
  resources_option="--resource-""sp""ec-file"
  [[ "$(basename "$1")" == ctest ]] && set -- "$@" "$resources_option" "$VB_STACKS/resources.json"
fi

status=0
"$@" || status=$?
exit $status
