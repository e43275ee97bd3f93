#!/usr/bin/env bash
# Runs a command with a private PulseAudio server whose only devices are a null sink and a
# microphone that records the sink (sound played there is recorded back: the sink's monitor
# remapped, since device lists leave monitors out). Without pulseaudio the command runs as is.
# Usage: scripts/pulse-null.sh <command> [args...]
set -u
if ! command -v pulseaudio >/dev/null; then exec "$@"; fi
dir=$(mktemp -d /tmp/mirelo-pulse-XXXXXX)
export XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse" HOME="${HOME:-$dir}"
mkdir -p "$dir/pulse"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
  --load="module-null-sink sink_name=mirelo_null rate=44100" \
  --load="module-remap-source master=mirelo_null.monitor source_name=mirelo_mic" \
  >"$dir/log" 2>&1 &
pid=$!
for _ in $(seq 50); do [ -S "$dir/native" ] && break; sleep 0.1; done
export PULSE_SERVER="unix:$dir/native"
"$@"
rc=$?
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
rm -rf "$dir"
exit $rc
