#!/usr/bin/env bash
# Runs a command with a private PulseAudio server whose only devices are a null sink and a
# microphone that records the sink (sound played there is recorded back: the sink's monitor
# remapped, since device lists leave monitors out). Without pulseaudio it skips (status 77), and
# fails under ./test.sh (MIRELO_REQUIRE_ALL=1), which installs it; a sound server that does not
# come up is a failure.
# Usage: scripts/pulse-null.sh <command> [args...]
set -u
if ! command -v pulseaudio >/dev/null; then
  if [ "${MIRELO_REQUIRE_ALL:-}" = 1 ]; then echo "pulse-null: pulseaudio is not installed" >&2; exit 1; fi
  echo "pulse-null: skipped: pulseaudio is not installed"
  exit 77
fi
dir=$(mktemp -d /tmp/mirelo-pulse-XXXXXX)
export XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse" HOME="${HOME:-$dir}"
mkdir -p "$dir/pulse"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
  --load="module-null-sink sink_name=mirelo_null rate=44100" \
  --load="module-remap-source master=mirelo_null.monitor source_name=mirelo_mic" \
  >"$dir/log" 2>&1 &
pid=$!
for _ in $(seq 300); do [ -S "$dir/native" ] && break; sleep 0.1; done
if [ ! -S "$dir/native" ]; then
  echo "pulse-null: the sound server did not start:" >&2
  cat "$dir/log" >&2
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
  exit 1
fi
export PULSE_SERVER="unix:$dir/native"
"$@"
rc=$?
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
rm -rf "$dir"
exit $rc
