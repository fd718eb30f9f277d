#!/usr/bin/env bash
# Installs Debian packages, only those missing, so it is cheap to repeat:
#   scripts/setup.sh              what the project needs to build and test
#   scripts/setup.sh PACKAGE...   those packages (tools of one script, peers of a benchmark)
# Everything it prints goes to stderr: callers' stdout stays theirs.
set -euo pipefail
exec >&2

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libavcodec-dev libavformat-dev libavutil-dev
  libswscale-dev libswresample-dev libavfilter-dev
  qt6-base-dev
  libtag1-dev libebur128-dev libcue-dev libglib2.0-dev
  loudgain
)
if [ $# -gt 0 ]; then PACKAGES=("$@"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
echo "Installing: ${missing[*]}"
# Another install in progress (a second build, the system's own updates) is waited for.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${SUDO[@]}" "${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
