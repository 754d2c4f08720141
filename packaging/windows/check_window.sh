#!/usr/bin/env bash
# check_window.sh [TITLE [SECONDS]]: succeeds once celsiva.exe, run by Wine on
# $DISPLAY, shows a top-level window titled TITLE ("Celsiva"); fails after
# SECONDS (60) without one. The default check of test_installer.sh.
set -euo pipefail
title=${1:-Celsiva}
seconds=${2:-60}
command -v xwininfo >/dev/null || { echo "check_window.sh: xwininfo is missing (package x11-utils)" >&2; exit 1; }
for _ in $(seq $((seconds * 4))); do
  # A line of xwininfo's tree: 0x... "TITLE": ("celsiva.exe" "celsiva.exe")  ...
  if xwininfo -root -tree 2>/dev/null | grep -F "\"$title\": (\"celsiva.exe\"" >/dev/null; then
    exit 0
  fi
  sleep 0.25
done
echo "check_window.sh: no window \"$title\" of celsiva.exe within ${seconds} s" >&2
exit 1
