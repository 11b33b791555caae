#!/usr/bin/env bash
# Runs the JACK server the tests listen to: the dummy driver (no sound card needed) at 48 kHz, under the
# given name. Periods of 1024 frames: with 256 the server skipped whole stretches of audio when both cores
# were busy. Usage: scripts/jack-dummy.sh <server name>
exec jackd -n "$1" --no-realtime -d dummy -r 48000 -p 1024
