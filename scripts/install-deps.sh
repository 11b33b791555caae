#!/usr/bin/env bash
# Installs everything the bridge and its test suite need on a fresh Debian 12 machine (run as root).
# Usage: scripts/install-deps.sh [--tests] [--package]
#   --tests    also what the test suite needs
#   --package  also what scripts/make-deb.sh needs to make and check the Debian package
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

build_pkgs=(
  build-essential cmake pkg-config ccache git
  juce-modules-source libboost1.81-dev
  libpng-dev libjpeg-dev zlib1g-dev
  libasound2-dev libjack-jackd2-dev
  libfreetype-dev libfontconfig1-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxrender-dev
  libgl-dev
  libsystemd-dev   # the tray icon on the session bus (sd-bus)
)
test_pkgs=(
  libgtest-dev googletest
  xvfb xauth openbox xdotool wmctrl x11-utils
  tint2 imagemagick tesseract-ocr tesseract-ocr-eng
  jackd2 jack-capture sox
  iproute2 mount util-linux   # a network namespace per test stack (scripts/with-stack.sh --slots)
  zam-plugins
  chromium
  fonts-dejavu-core
  nodejs
  clang-14 libclang-rt-14-dev llvm-14   # the sanitizer run: compiler, run-times, llvm-symbolizer
)

package_pkgs=(
  dpkg-dev file imagemagick lintian
)

pkgs=("${build_pkgs[@]}")
for option in "$@"; do
  case "$option" in
    --tests) pkgs+=("${test_pkgs[@]}") ;;
    --package) pkgs+=("${package_pkgs[@]}") ;;
    *) echo "unknown option: $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  # jackd2 asks about realtime priority through debconf; answer it up front
  echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The JavaScript client's development packages (ws for its Node tests, typescript for its type check), at
# the versions its package-lock.json holds. npm comes with Node; Debian's own Node needs its npm package.
if [[ "${1:-}" == "--tests" ]]; then
  command -v npm >/dev/null || { apt-get update -qq; apt-get install -y -qq --no-install-recommends npm; }
  (cd "$(dirname "$0")/../clients/js" && npm ci --no-audit --no-fund --loglevel=error)
fi
