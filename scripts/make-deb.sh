#!/usr/bin/env bash
# Builds the Debian package vellumark-bridge_<version>_<arch>.deb from a release build of the program
# (in build-release, or VB_RELEASE_DIR), checks it with lintian when lintian is installed, and prints
# its path. Needs what `scripts/install-deps.sh --package` installs.
#
# A small script around dpkg-deb rather than CPack: every file of the package, its mode, the conffile
# list and the Depends line are written out here where they can be read in one go, the release build
# needs no install() rules (so nothing of the build's dependencies can slip into the package), and
# dpkg-shlibdeps and Debian's hardening flags are used as Debian's own tools use them.
#
# Usage: scripts/make-deb.sh [output-folder]   (default: the release build's folder)
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
build_dir="${VB_RELEASE_DIR:-build-release}"
out="${1:-$build_dir}"
pkg=vellumark-bridge
version=$(sed -n 's/^project(VellumarkBridge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)

# The release build, with Debian's build flags and every hardening feature (PIE, stack protector,
# fortified functions, read-only relocations bound at load time).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVB_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build_dir" --target vellumark-bridge -j"$(nproc)"

stage="$build_dir/deb"
root="$stage/$pkg"
rm -rf "$stage"
mkdir -p "$root/DEBIAN"

install -D -m 0755 "$build_dir/vellumark-bridge" "$root/usr/bin/vellumark-bridge"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/vellumark-bridge"

install -D -m 0644 packaging/vellumark-bridge.desktop "$root/usr/share/applications/$pkg.desktop"
install -D -m 0644 packaging/vellumark-bridge-autostart.desktop "$root/etc/xdg/autostart/$pkg.desktop"
for size in 32 48 64 128 256 512; do
  dir="$root/usr/share/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$dir"
  convert app/assets/icon.png -filter Lanczos -resize "${size}x${size}" -strip \
    -define png:exclude-chunks=date,time "$dir/$pkg.png"
  chmod 0644 "$dir/$pkg.png"
done
mkdir -p "$root/usr/share/man/man1" "$root/usr/share/doc/$pkg"
sed "s/@VERSION@/$version/" packaging/vellumark-bridge.1 | gzip -9n > "$root/usr/share/man/man1/$pkg.1.gz"
install -m 0644 packaging/copyright "$root/usr/share/doc/$pkg/copyright"
gzip -9n < packaging/changelog > "$root/usr/share/doc/$pkg/changelog.gz"
find "$root" -type f -name '*.gz' -exec chmod 0644 {} +

# Depends: the libraries the program links, as dpkg-shlibdeps finds them, and those JUCE opens with
# dlopen at run time, which no tool can see:
#   juce_gui_basics (X11 symbols): libX11.so.6, libXext.so.6, libXcursor.so.1, libXinerama.so.1,
#     libXrender.so.1, libXrandr.so.2; at start-up also libXss.so.1 (the screen saver switch);
#   juce_audio_devices (JACK): libjack.so.0, from JACK 2 or any other package that provides it.
# JUCE's other dlopen targets are off in this build (curl, GTK and WebKit, fftw, OpenGL).
mkdir -p "$stage/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" > "$stage/shlibs/debian/control"
shlibs=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$(realpath "../$pkg/usr/bin/vellumark-bridge")" | sed -n 's/^shlibs:Depends=//p')
depends="$shlibs"
for dep in libx11-6 libxext6 libxcursor1 libxinerama1 libxrender1 libxrandr2 libxss1 "libjack-jackd2-0 | libjack-0.125"; do
  grep -qE "(^|, )${dep%% *}( |,|$)" <<<"$depends" || depends="$depends, $dep"
done

cat > "$root/DEBIAN/control" <<CONTROL
Package: $pkg
Version: $version
Architecture: $arch
Maintainer: Vellumark Bridge developers <bridge@vellumark.example>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Suggests: gnome-shell-extension-appindicator
Section: sound
Priority: optional
Description: bridge between the Vellumark web editor and local VST3 plug-ins
 Vellumark Bridge lets the Vellumark web music editor, open in a browser on
 the same computer, list, play and render the VST3 plug-ins installed here.
 It talks to the editor over a WebSocket on 127.0.0.1 only.
 .
 From login on it sits in the desktop's tray (as a StatusNotifierItem, or in
 an XEmbed tray), with a status window that shows the plug-ins found, the
 editor's connection and a log.
CONTROL
echo "/etc/xdg/autostart/$pkg.desktop" > "$root/DEBIAN/conffiles"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +

mkdir -p "$out"
deb="$out/${pkg}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --display-info "$deb"
fi
echo "$deb"
