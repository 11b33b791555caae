#!/usr/bin/env bash
# The Debian package as a new user meets it, run inside a pristine Debian 12 root (scripts/test-package.sh
# makes one and runs this there, as root): install the build dependencies, build the package with
# scripts/make-deb.sh (lintian included), install it with apt, start the program the way a desktop
# session does at login (the autostart entry's Exec line, as an ordinary user, under Xvfb with Debian's
# default tint2 panel), check that it serves the socket and sits in the tray with its window hidden, then
# purge it and check that nothing is left outside the user's own folders but the instance lock
# (/var/tmp/juceAppLock_Vellumark Bridge).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
step() { echo "== $*"; }
fail() { echo "FAILED: $*"; exit 1; }

step "build dependencies"
bash scripts/install-deps.sh --package >/dev/null
step "package"
deb=$(bash scripts/make-deb.sh /srv/out | tail -n 1)
[[ -f "$deb" ]] || fail "no package made"

step "a desktop session's parts: X server, window manager, panel, and the tools that look at them"
apt-get install -y -qq --no-install-recommends xvfb xauth openbox tint2 x11-utils xdotool iproute2 procps >/dev/null
useradd -m musician
chmod 0755 /   # the fresh root is made in a private (0700) temporary folder; an ordinary user must reach it
apt-get autoremove --purge -y -qq >/dev/null

# Everything on this root file system but the user's folders, what the session itself changes, and
# man-db's index of all manual pages (/var/cache/man), which man-db's own trigger builds for the whole
# system the first time any package adds a page.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /home \
    -o -path /root -o -path /srv -o -path /var/log -o -path /var/cache/apt -o -path /var/lib/apt/lists \
    -o -path /var/cache/man \) -prune \
    -o -print | sort
}
snapshot > /srv/before.txt

step "install with apt"
apt-get install -y -qq "$(realpath "$deb")" >/dev/null
dpkg -L vellumark-bridge

step "start from the autostart entry"
entry=/etc/xdg/autostart/vellumark-bridge.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[[ "$exec_line" == "vellumark-bridge --hidden" ]] || fail "unexpected Exec line: $exec_line"

# In a network namespace of its own: a private loopback for the fixed port and the X server's socket.
unshare --net bash -s "$exec_line" <<'SESSION'
set -euo pipefail
exec_line=$1
fail() { echo "FAILED: $*"; cat "/home/musician/.config/Vellumark Bridge/bridge.log" 2>/dev/null; exit 1; }
wait_for() { for _ in $(seq 150); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done; return 1; }
ip link set lo up
export DISPLAY=:7
Xvfb :7 -screen 0 1280x800x24 -nolisten tcp -ac >/dev/null 2>&1 &
parts=($!)
trap 'kill "${parts[@]}" 2>/dev/null; wait' EXIT
wait_for xdpyinfo || fail "Xvfb did not start"
openbox >/dev/null 2>&1 &
parts+=($!)
wait_for bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start"
tint2 -c /etc/xdg/tint2/tint2rc >/dev/null 2>&1 &
parts+=($!)
wait_for xdotool search --classname tint2 || fail "tint2 did not start"

runuser -u musician -- env -i HOME=/home/musician USER=musician LOGNAME=musician PATH=/usr/bin:/bin \
  DISPLAY=:7 sh -c "cd && exec $exec_line" >/srv/bridge-output.txt 2>&1 &
# (by its command line: the kernel keeps only the first 15 characters of the program's name)
wait_for pgrep -u musician -f '^vellumark-bridge( |$)' || fail "the program did not start: $(cat /srv/bridge-output.txt)"
pid=$(pgrep -u musician -f '^vellumark-bridge( |$)')

# The socket: a WebSocket handshake and a "hello" answered.
wait_for bash -c 'exec 3<>/dev/tcp/127.0.0.1/41890' || fail "nothing listens on 127.0.0.1:41890"
exec 3<>/dev/tcp/127.0.0.1/41890
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:41890\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' >&3
read -r -t 10 status <&3 || fail "no handshake answer"
[[ "$status" == *" 101 "* ]] || fail "handshake answered: $status"
while read -r -t 10 line <&3 && [[ "$line" != $'\r' ]]; do :; done
printf '\x81\x90\x00\x00\x00\x00{"type":"hello"}' >&3
answer=$(timeout 5 cat <&3 | tr -c '[:print:]' ' ' || true)
exec 3>&-
hello='"type": ?"hello"'
[[ "$answer" =~ $hello ]] || fail "no hello answer: $answer"
echo "socket: handshake 101 and a hello answer"

# The tray: a small window of the program's docked (viewable) in the panel; no status window shown.
docked=""
for _ in $(seq 50); do
  for w in $(xdotool search --pid "$pid" 2>/dev/null); do
    info=$(xwininfo -id "$w")
    width=$(sed -n 's/^ *Width: //p' <<<"$info")
    if grep -q "IsViewable" <<<"$info" && ((width >= 16 && width <= 32)); then docked=$w; fi
  done
  [[ -n "$docked" ]] && break
  sleep 0.2
done
[[ -n "$docked" ]] || fail "no tray icon docked: $(xwininfo -root -tree)"
echo "tray: icon window $docked docked in the panel"
[[ -z "$(xdotool search --onlyvisible --name 'Vellumark Bridge' 2>/dev/null)" ]] || fail "the status window is shown"
echo "window: hidden"

kill -TERM "$pid"
wait_for bash -c "! kill -0 $pid" || fail "the program did not quit on SIGTERM"
SESSION

step "purge"
apt-get purge -y -qq vellumark-bridge >/dev/null
apt-get autoremove --purge -y -qq >/dev/null
snapshot > /srv/after.txt
left=$(comm -13 /srv/before.txt /srv/after.txt)
gone=$(comm -23 /srv/before.txt /srv/after.txt)
echo "left behind outside the user's folders:"; echo "${left:-  (nothing)}"
[[ -z "$gone" ]] || fail "removed what was there before: $gone"
[[ "$left" == "/var/tmp/juceAppLock_Vellumark Bridge" || -z "$left" ]] || fail "left behind: $left"
ls -A "/home/musician/.config/Vellumark Bridge"
echo "PASSED"
