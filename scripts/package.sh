#!/bin/sh
# Builds the Debian package in build-deb/ (or the directory given as $1):
# the programs with Debian's build flags and the prefix /usr, so that the
# systemd unit names the installed paths, then cpack. Prints the file name.
set -eu
cd "$(dirname "$0")/.."

build=${1:-build-deb}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMake reads CXXFLAGS and LDFLAGS on the first configure, not CPPFLAGS.
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=None \
	-DOSTREL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null
(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
ls "$build"/ostrel_*.deb
