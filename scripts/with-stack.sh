#!/usr/bin/env bash
# Runs a command with the real parts the tests need around it: a private X server (Xvfb with a window
# manager and a panel with a system tray) for the program's windows and tray icon, and a private JACK
# server on the dummy driver for live sound.
# Both are stopped when the command ends; its exit code is returned.
# Usage: scripts/with-stack.sh <command> [args...]
set -euo pipefail

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# A private X server on a free display number, with a window manager so windows close as a user's do.
display=$(( 90 + RANDOM % 400 ))
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start"; exit 1; }
openbox >/dev/null 2>&1 & pids+=($!)
# A panel with a system tray (tint2), started before the program so that its tray icon docks at once. The
# program's icon window has an alpha channel (32 bits deep); tint2 embeds such icons only with its
# transparency handling on, which Debian's default panel settings turn off.
tint2rc=$(mktemp --suffix=.tint2rc)
trap 'cleanup; rm -f "$tint2rc"' EXIT
sed 's/^disable_transparency *=.*/disable_transparency = 0/' /etc/xdg/tint2/tint2rc > "$tint2rc"
tint2 -c "$tint2rc" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do xdotool search --classname tint2 >/dev/null 2>&1 && break; sleep 0.1; done

# A private JACK server on the dummy driver (no sound card needed), under a name no other server has: the
# program's default audio device is then JACK, and the audition tests record its playback ports. Periods
# of 1024 frames: with 256 the server skipped whole stretches of audio when both cores were busy.
export JACK_DEFAULT_SERVER="vb-$$-$RANDOM"
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 1024 >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
jack_lsp >/dev/null 2>&1 || { echo "jackd did not start"; exit 1; }

status=0
"$@" || status=$?
exit $status
