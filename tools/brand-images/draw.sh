#!/usr/bin/env bash
# Draws the two brand images of the page from the brand mark (the same glyphs as the page's
# inline mark) and writes them to ui/images/. Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../../ui/images"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

defs='<defs>
  <linearGradient id="silver" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#F7F3F4"/><stop offset="0.5" stop-color="#E2E0E1"/><stop offset="1" stop-color="#F4F2F3"/>
  </linearGradient>
  <linearGradient id="blue" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#22CBF4"/><stop offset="0.5" stop-color="#1A95E7"/><stop offset="1" stop-color="#2C57D5"/>
  </linearGradient>
  <linearGradient id="tile" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#1d2028"/><stop offset="1" stop-color="#0e1014"/>
  </linearGradient>
  <radialGradient id="halo" cx="0.5" cy="0.25" r="0.8">
    <stop offset="0" stop-color="#38b8ff" stop-opacity="0.22"/><stop offset="1" stop-color="#38b8ff" stop-opacity="0"/>
  </radialGradient>
</defs>'
mark=$(cat "$here/mark.svg.in")

# The icon: the mark on a rounded dark tile; the glyphs take 58 % of the tile's width, so the
# page's loader hand-off (scale 0.58) lands on them.
cat > "$tmp/icon.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 7680 7680">
$defs
<rect x="60" y="60" width="7560" height="7560" rx="1680" fill="url(#tile)"/>
<rect x="60" y="60" width="7560" height="7560" rx="1680" fill="url(#halo)"/>
<rect x="60" y="60" width="7560" height="7560" rx="1680" fill="none" stroke="#38b8ff" stroke-opacity="0.35" stroke-width="120"/>
<g transform="translate(1612.8 1612.8) scale(0.58)">$mark</g>
</svg>
SVG

# The logo: the mark alone on a transparent ground.
cat > "$tmp/logo.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 7680 7680">
$defs
$mark
</svg>
SVG

rsvg-convert -w 128 -h 128 -o "$out/vexil-icon-sm.png" "$tmp/icon.svg"
rsvg-convert -w 512 -h 512 -o "$out/vexil-logo-sm.png" "$tmp/logo.svg"
echo "wrote $out/vexil-icon-sm.png and $out/vexil-logo-sm.png"
