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
#     gets VB_STACKS, the folder that describes them; a ctest command also gets --resource-spec-file.
#     Each test that asks for a stack (RESOURCE_GROUPS stack:1) runs inside the one CTest gives it,
#     through scripts/in-stack.sh.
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

# Starts one stack; its settings go to $VB_STACKS/<name>.env. With a network namespace, every part runs in it.
start_stack() {
  local name="$1" ns="${2:-}" in=()
  [[ -n "$ns" ]] && in=(ip netns exec "$ns")
  local display=$(( 90 + RANDOM % 400 ))
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  "${in[@]}" Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 100); do DISPLAY=":$display" "${in[@]}" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  DISPLAY=":$display" "${in[@]}" xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start ($name)"; return 1; }
  DISPLAY=":$display" "${in[@]}" openbox >/dev/null 2>&1 & pids+=($!)
  # The panel starts before the program so that its tray icon docks at once. The program's icon window has
  # an alpha channel (32 bits deep); tint2 embeds such icons only with its transparency handling on, which
  # Debian's default panel settings turn off.
  sed 's/^disable_transparency *=.*/disable_transparency = 0/' /etc/xdg/tint2/tint2rc > "$VB_STACKS/$name.tint2rc"
  DISPLAY=":$display" "${in[@]}" tint2 -c "$VB_STACKS/$name.tint2rc" >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 100); do DISPLAY=":$display" "${in[@]}" xdotool search --classname tint2 >/dev/null 2>&1 && break; sleep 0.1; done
  # JACK under a name no other server has, so the program's default audio device is this server.
  local jack="vb-$$-$name-$RANDOM"
  "${in[@]}" bash "$here/jack-dummy.sh" "$jack" >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 100); do JACK_DEFAULT_SERVER="$jack" "${in[@]}" jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
  JACK_DEFAULT_SERVER="$jack" "${in[@]}" jack_lsp >/dev/null 2>&1 || { echo "jackd did not start ($name)"; return 1; }
  mkdir -p "$VB_STACKS/$name.var-tmp"
  printf 'DISPLAY=:%s\nJACK_DEFAULT_SERVER=%s\nVB_STACK_NETNS=%s\nVB_STACK_VAR_TMP=%s\n' \
    "$display" "$jack" "$ns" "$VB_STACKS/$name.var-tmp" > "$VB_STACKS/$name.env"
}

if ((slots == 0)); then
  start_stack main
  set -a; source "$VB_STACKS/main.env"; set +a
else
  specs=()
  for ((i = 0; i < slots; i++)); do
    ns="vb-$$-$i"
    ip netns add "$ns"; namespaces+=("$ns")
    ip netns exec "$ns" ip link set lo up
    start_stack "slot-$i" "$ns"
    specs+=("{\"id\":\"$i\",\"slots\":1}")
  done
  (IFS=,; echo "{\"version\":{\"major\":1,\"minor\":0},\"local\":[{\"stack\":[${specs[*]}]}]}") > "$VB_STACKS/resources.json"
  [[ "$(basename "$1")" == ctest ]] && set -- "$@" --resource-spec-file "$VB_STACKS/resources.json"
fi

status=0
"$@" || status=$?
exit $status
