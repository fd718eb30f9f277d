#!/usr/bin/env bash
# Renders the icon's PNG sizes from pemmet.svg (run after changing the drawing; the
# PNGs are kept in the repository so a build needs no renderer).
set -euo pipefail
cd "$(dirname "$0")"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing: apt-get install librsvg2-bin" >&2; exit 1; }
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" pemmet.svg -o "pemmet-$size.png"
done
