#!/usr/bin/env bash
# Builds the package and runs the main job on the simulated machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
# Without arguments: the high-speed class 2.0 interface with the device
# settings its installation would write (the audio interface class), looping
# its OUT stream back to its IN stream, and the audio engine client playing a
# test tone through the package and recording it back into
# build/release/audio (tone.wav, recorded.wav); then the test ASIO host
# streams one simulated second at 64-sample buffers through the ASIO driver
# the machine installed, and the last line says whether its loopback
# recording came back bit-exact. After the audio part the control panel
# faderdeck runs on a machine with the R4 UDI and is driven through a short
# session (the meters while the device plays a test tone, an output volume,
# a crosspoint, the language, the settings window and a menu), a PNG per
# step in build/release/panel (with DISPLAY set, the windows are also shown
# there for a few seconds each; to try the panel yourself, see simhost's
# --interactive in the README).
if [ $# -eq 0 ]; then
  report=$(mktemp)
  panel=$(mktemp)
  trap 'rm -f "$report" "$panel"' EXIT
  status=0
  build/release/sim/simhost --profile sim/devices/profiles/quillon_q6_uac2_hs.json \
         --registry sim/devices/profiles/quillon_q6_uac2_hs.registry.json \
         --loopback --audio build/release/audio \
         --run build/release/sim/asio_host --size 64 --seconds 1 >"$report" || status=$?
  cat "$report"
  echo
  panel_status=0
  build/release/sim/simhost --profile sim/devices/profiles/vastel_r4_uac2_hs.json \
         --registry sim/devices/profiles/vastel_r4_uac2_hs.registry.json \
         --panel build/release/panel >"$panel" || panel_status=$?
  cat "$panel"
  echo
  if [ "$status" -eq 0 ]; then status=$panel_status; fi
  pictures=$(grep -c '^    picture: .*\.png$' "$panel" || true)
  echo "Control panel session: ${pictures} pictures in build/release/panel (see the panel section)"
  line=$(grep -m1 '^  loopback recording ' "$report" | sed 's/^ */ /' || true)
  echo "ASIO host, 1 s at 64-sample buffers:${line:- no loopback recording (see the asio section)}"
  exit "$status"
fi
exec build/release/sim/simhost "$@"
