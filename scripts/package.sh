#!/usr/bin/env bash
# Builds the Debian packages from the release build (build/, shared with the tests):
#   scripts/package.sh
# and prints their paths: build/packages/pemmet_VERSION_amd64.deb (the programs) and
# build/packages/libpemmet-dev_VERSION_amd64.deb (the library for other programs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

# dpkg-shlibdeps (dpkg-dev) and file work out the programs' dependencies; help2man
# writes the converters' manual pages from their --help.
tools=(dpkg-dev file help2man)
"$top/scripts/setup.sh" "${tools[@]}"

dir=$("$top/scripts/build.sh" release -DCMAKE_INSTALL_PREFIX=/usr)
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB) >&2
ls "$dir"/packages/*.deb
