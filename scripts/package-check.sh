#!/usr/bin/env bash
# Checks the Debian packages the way a user gets them, on this machine (as root; CI runs
# it after the release tests and reuses their build):
#   build the packages, install them into /usr with their dependencies, run the programs
#   from /usr/bin, build the example against the installed library, validate the desktop
#   entry, the AppStream metadata and the packages (lintian: errors fail, warnings are
#   listed), then remove the packages and check that nothing of them is left in /usr.
# The removal and its check run however the steps in between end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "package-check installs into /usr: run it as root" >&2
  exit 2
fi
packages=(pemmet libpemmet-dev)

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

step "tools"
tools=(lintian desktop-file-utils appstream bash-completion pkg-config man-db)
"$top/scripts/setup.sh" "${tools[@]}"

step "build the packages"
mapfile -t debs < <("$top/scripts/package.sh")
printf '%s\n' "${debs[@]}"
deb_of() { printf '%s\n' "${debs[@]}" | grep "/$1_[^/]*_amd64\.deb$"; }
programs_deb=$(deb_of pemmet) || fail "no pemmet_VERSION_amd64.deb"
deb_of libpemmet-dev >/dev/null || fail "no libpemmet-dev_VERSION_amd64.deb"

# The programs' package asks for the codec and Qt libraries, never for -dev packages.
depends=$(dpkg-deb -f "$programs_deb" Depends)
echo "pemmet depends on: $depends"
for needed in libavcodec59 libavformat59 libavutil57 libswscale6 libswresample4 libavfilter8 libqt6widgets6 qt6-qpa-plugins libc6; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "pemmet does not depend on $needed"
done
if grep -q -- '-dev' <<<"$depends"; then fail "pemmet depends on a -dev package"; fi

for p in "${packages[@]}"; do
  if installed "$p" || dpkg-query -W "$p" >/dev/null 2>&1; then
    echo "$p is on this machine from an earlier run: purging it first"
    dpkg --purge "$p"
  fi
done

work=$(mktemp -d)
find /usr -xdev | sort >"$work/usr-before"

# Every file the packages installed is gone, no folder they brought is left, nothing
# under /usr bears their name or is named in a cache of the desktop, and nothing new
# in /usr is owned by no package.
check_removed() {
  local ok=0 path
  for p in "${packages[@]}"; do
    if dpkg-query -W "$p" >/dev/null 2>&1; then echo "$p is still known to dpkg"; ok=1; fi
  done
  if [ -f "$work/files" ]; then
    while IFS= read -r path; do
      [ -e "$path" ] || [ -L "$path" ] || continue
      if [ -d "$path" ] && [ ! -L "$path" ] && grep -qxF "$path" "$work/usr-before"; then continue; fi
      echo "left behind: $path"; ok=1
    done <"$work/files"
  fi
  local named
  named=$(find /usr -xdev -iname '*pemmet*')
  if [ -n "$named" ]; then echo "left behind: $named"; ok=1; fi
  local caches
  caches=$(grep -lsi pemmet /usr/share/applications/*.cache /usr/share/icons/hicolor/*.cache || true)
  if [ -n "$caches" ]; then echo "still named in: $caches"; ok=1; fi
  find /usr -xdev | sort >"$work/usr-after"
  comm -13 "$work/usr-before" "$work/usr-after" >"$work/usr-new"
  local unowned
  unowned=$( (xargs -r -d '\n' dpkg-query -S <"$work/usr-new" 2>&1 >/dev/null || true) |
    sed -n 's/^dpkg-query: no path found matching pattern //p' | grep -v '\.cache$' || true)
  if [ -n "$unowned" ]; then echo "new in /usr and owned by no package: $unowned"; ok=1; fi
  return $ok
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  step "remove the packages"
  for p in "${packages[@]}"; do
    if dpkg-query -W "$p" >/dev/null 2>&1; then dpkg --purge "$p" || status=1; fi
  done
  if check_removed; then
    echo "nothing of the packages is left in /usr"
  else
    echo "FAILED: the packages left something in /usr" >&2
    status=1
  fi
  rm -rf "$work"
  if [ $status -eq 0 ]; then echo "package check passed"; else echo "package check FAILED" >&2; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "install"
if ! dpkg -i "${debs[@]}"; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq --no-install-recommends
fi
for p in "${packages[@]}"; do installed "$p" || fail "$p is not installed"; done
dpkg -L "${packages[@]}" | grep '^/usr' | sort -u >"$work/files"

step "the programs from /usr/bin"
export HOME="$work/home"
mkdir -p "$HOME"
cd "$work"
for program in pemmet pemmet-convert pemmet-transcode pemmet-libinfo; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
done
/usr/bin/pemmet-libinfo
/usr/bin/pemmet-convert --demo
mp3=$(find "$HOME/PemmetVideo" -name '*.mp3' | head -n 1)
[ -s "$mp3" ] || fail "pemmet-convert --demo wrote no MP3 into ~/PemmetVideo"
echo "demo output: $mp3"
/usr/bin/pemmet-transcode --list-options >"$work/options"
grep -qx -- '-i <file>' "$work/options" || fail "pemmet-transcode --list-options lists no -i"
echo "pemmet-transcode --list-options: $(wc -l <"$work/options") lines"
QT_QPA_PLATFORM=offscreen /usr/bin/pemmet --help | grep -q 'Usage: pemmet' || fail "pemmet --help"
# Settings of an installed program live in the user's folder, also for root.
[ ! -e /usr/bin/conf.ini ] || fail "a settings file was written into /usr/bin"

step "the README, manual pages and bash completion"
[ -s /usr/share/doc/pemmet/README.md ] || fail "no /usr/share/doc/pemmet/README.md"
for program in pemmet pemmet-convert pemmet-transcode pemmet-libinfo; do
  man -w "$program" | grep -qx "/usr/share/man/man1/$program.1.gz" || fail "no manual page for $program"
done
zcat /usr/share/man/man1/pemmet-convert.1.gz | grep -q 'skip\\-existing' || fail "pemmet-convert(1) lacks its options"
completions=$(bash -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader pemmet-convert
  COMP_WORDS=(pemmet-convert --skip); COMP_CWORD=1
  COMP_LINE="pemmet-convert --skip"; COMP_POINT=${#COMP_LINE}
  _pemmet_convert pemmet-convert --skip pemmet-convert
  printf "%s\n" "${COMPREPLY[@]}"
  COMP_WORDS=(pemmet-convert --log-level ""); COMP_CWORD=2
  COMP_LINE="pemmet-convert --log-level "; COMP_POINT=${#COMP_LINE}
  _pemmet_convert pemmet-convert "" --log-level
  printf "%s\n" "${COMPREPLY[@]}"')
echo "completions: $(echo $completions)"
grep -qx -- '--skip-existing' <<<"$completions" || fail "bash completion does not offer --skip-existing"
grep -qx 'debug' <<<"$completions" || fail "bash completion does not offer the log levels"

step "the example against the installed library"
cmake -S "$top/examples" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$work/example"
"$work/example/convert-file" "$mp3" "$work/example.wav"
[ "$(head -c 4 "$work/example.wav")" = RIFF ] && [ "$(stat -c %s "$work/example.wav")" -gt 100000 ] ||
  fail "the example wrote no WAV file"
if "$work/example/convert-file" "$work/no-such-file.flac" "$work/none.mp3"; then fail "the example took a missing file"; fi
[ ! -e "$work/none.mp3" ] || fail "the example left an output for a missing input"
# The same program through pkg-config.
g++ -std=c++20 -O1 "$top/examples/convert-file.cpp" -o "$work/convert-file-pc" $(pkg-config --cflags --libs pemmet)
"$work/convert-file-pc" "$mp3" "$work/example-pc.mp3"
[ -s "$work/example-pc.mp3" ] || fail "the pkg-config build of the example wrote nothing"
if ldd "$work/example/convert-file" | grep -E 'libav|libsw'; then fail "the example links a codec library"; fi

step "desktop entry and AppStream metadata"
desktop-file-validate /usr/share/applications/pemmet.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.pemmet.Pemmet.metainfo.xml

step "lintian (errors fail, warnings are listed)"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" 2>&1 | tee "$work/lintian" || fail "lintian found errors"
echo "lintian: $(grep -c '^E:' "$work/lintian" || true) errors, $(grep -c '^W:' "$work/lintian" || true) warnings"
