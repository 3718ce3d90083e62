#!/usr/bin/env bash
# Runs the VST3 host test under its own Xvfb server, so it needs no display
# and leaves none behind.
#   run_host_test.sh <host> <bundle.vst3> <screenshot.png>
set -euo pipefail
host="$1"; bundle="$2"; screenshot="$3"
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is missing (package xvfb)" >&2
  exit 1
fi
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$host" "$bundle" --gui "$screenshot"
