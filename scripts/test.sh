#!/bin/sh
# Sets up, builds and runs every test: unit and network tests and the fuzz
# corpus replays in a plain build, the Debian package, then the tests once
# more under AddressSanitizer and UBSan, and once under ThreadSanitizer;
# checks the format and builds with clang as well.
set -eu
cd "$(dirname "$0")/.."

# CI: warnings are errors in every build below.
export OSTREL_WERROR=ON

./scripts/setup.sh build
./scripts/check_format.sh
./scripts/check_includes.sh
(cd build && ctest --output-on-failure -j2 --timeout 600)

# The Debian package, with Debian's build flags: lintian, then its contents.
deb=$(./scripts/package.sh build-deb)
OSTREL_DEB=$deb /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/pkg

# The daemon and its unit tests built by clang too: its warnings differ.
CXX=clang++ ./scripts/setup.sh build-clang
(cd build-clang && ctest -L unit --output-on-failure -j2 --timeout 600)

./scripts/setup.sh build-asan -DOSTREL_SANITIZER=address
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j2 --timeout 600)

./scripts/setup.sh build-tsan -DOSTREL_SANITIZER=thread
export TSAN_OPTIONS=halt_on_error=1
(cd build-tsan && ctest --output-on-failure -j2 --timeout 600)
echo "test.sh: all tests passed (plain build, package, AddressSanitizer/UBSan and ThreadSanitizer builds)"
