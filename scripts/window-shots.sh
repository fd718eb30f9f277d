#!/usr/bin/env bash
# Pictures of the window at work: scripts/window-shots.sh DIR
# Runs pemmet under virtual X displays on generated files and writes into DIR:
# empty.png, listed.png, settings.png, converting.png, done.png, cancelled.png and
# rows.png (a damaged and a skipped row) on a 1024x768 screen; formats.png and
# settings-opus.png (Opus chosen, with its quality choices); converting-dark.png in a
# dark theme; and the window as it opens on a 1024x600 screen and at scale 2 on 1366x768
# (screen-WIDTHxHEIGHT-scaleN.png).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: $0 DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

"$top/scripts/setup.sh"
# Only the pictures need a virtual display.
"$top/scripts/setup.sh" xvfb xauth
dir=$("$top/scripts/build.sh" release)

shots() {  # SCREEN SCALE [VARIANT]
  xvfb-run -a -s "-screen 0 $1x24" env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$2" \
    "$dir/bin/pemmet" --screenshots "$out" ${3:+"$3"}
}
shots 1024x768 1
shots 1024x768 1 dark
shots 1024x768 1 formats
shots 1024x600 1 screen
shots 1366x768 2 screen
