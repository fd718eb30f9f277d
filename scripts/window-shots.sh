#!/usr/bin/env bash
# Pictures of the window at work: scripts/window-shots.sh DIR
# Runs pemmet under a virtual X display on generated files and writes empty.png,
# listed.png, settings.png, converting.png, done.png and cancelled.png into DIR.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: $0 DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

"$top/scripts/setup.sh"
# Only the pictures need a virtual display.
"$top/scripts/setup.sh" xvfb xauth
dir=$("$top/scripts/build.sh" release)
exec xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb "$dir/bin/pemmet" --screenshots "$out"
