#!/usr/bin/env bash
# Starts and stops what the client's Wayland tests run in: a Wayland compositor without a screen
# (weston's headless back end, 1280 x 800) and a private session bus (dbus-daemon) on which the
# tests put their own stand-ins for the desktop's services. Nothing is activated on that bus.
#   scripts/wayland.sh start DIR   start both; writes DIR/env, a shell file of exports
#   scripts/wayland.sh stop DIR    stop them by their process ids
# The exports carry a MIRELO_TEST_ prefix: only the Wayland tests move onto this display and bus,
# every other test keeps its own environment.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

socket=mirelo-wayland

. "$(dirname "$(readlink -f "$0")")/component-lib.sh"

# wait_file FILE: waits up to 15 s for FILE to exist.
wait_file() {
  for _ in $(seq 150); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

start() {
  command -v weston >/dev/null || { echo "wayland.sh: weston is not installed" >&2; return 1; }
  command -v dbus-daemon >/dev/null || { echo "wayland.sh: dbus-daemon is not installed" >&2; return 1; }
  mkdir -p "$dir/run"
  dir=$(cd "$dir" && pwd)
  chmod 700 "$dir/run"

  # The compositor: no screen, no configuration file of the user, never blanks.
  XDG_RUNTIME_DIR="$dir/run" weston --backend=headless-backend.so --socket="$socket" --width=1280 \
    --height=800 --idle-time=0 --no-config --log="$dir/weston.log" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/weston.pid"
  wait_file "$dir/run/$socket" ||
    { echo "wayland.sh: weston did not open its socket (see $dir/weston.log)" >&2; return 1; }

  # The session bus: anyone of this user may own any name, nothing is started on demand.
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile </dev/null >"$dir/dbus.log" 2>&1 &
  echo $! >"$dir/dbus.pid"
  wait_file "$dir/bus" || { echo "wayland.sh: dbus-daemon did not open its socket (see $dir/dbus.log)" >&2; return 1; }

  cat >"$dir/env" <<ENV
export MIRELO_TEST_WAYLAND_DISPLAY=$socket
export MIRELO_TEST_XDG_RUNTIME_DIR=$dir/run
export MIRELO_TEST_DBUS_ADDRESS=unix:path=$dir/bus
ENV
}

stop() {
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/dbus.pid"
  stop_pidfile "$dir/weston.pid"
  rm -f "$dir/env"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
