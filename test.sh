#!/usr/bin/env bash
# Builds Mirelo and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
scripts/build.sh all
# Every component below is started here: a test that finds one missing (or a fuzzing run without
# clang, a sound test without its sound server, the hot keys without Xvfb) fails instead of skipping.
export MIRELO_REQUIRE_ALL=1
# The protocol's fuzz targets first (a short run each), so that ctest's summary closes the output.
scripts/fuzz.sh

# Real components on loopback, in temporary folders, stopped again however this script ends:
# PostgreSQL and MariaDB for the database tests (scripts/services.sh), the SOCKS and HTTP
# proxies for the client's connection tests (scripts/proxies.sh), the POP3 server of the client's
# mail check (scripts/pop3.sh), the directory server of the organisation sync (scripts/slapd.sh).
# Each writes a file of exports that tells the tests where to find it.
here=$PWD
services_dir=$(mktemp -d /tmp/mirelo-services.XXXXXX)
proxies_dir=$(mktemp -d /tmp/mirelo-proxies.XXXXXX)
pop3_dir=$(mktemp -d /tmp/mirelo-pop3.XXXXXX)
slapd_dir=$(mktemp -d /tmp/mirelo-slapd.XXXXXX)
wayland_dir=$(mktemp -d /tmp/mirelo-wayland.XXXXXX)
stop_components() {
  "$here/scripts/wayland.sh" stop "$wayland_dir" || true
  "$here/scripts/services.sh" stop "$services_dir" || true
  if [ -x "$here/scripts/proxies.sh" ]; then "$here/scripts/proxies.sh" stop "$proxies_dir" || true; fi
  if [ -x "$here/scripts/pop3.sh" ]; then "$here/scripts/pop3.sh" stop "$pop3_dir" || true; fi
  "$here/scripts/slapd.sh" stop "$slapd_dir" || true
  rm -rf "$services_dir" "$proxies_dir" "$pop3_dir" "$slapd_dir" "$wayland_dir"
}
trap stop_components EXIT
scripts/services.sh start "$services_dir"
set -a
. "$services_dir/env"
set +a
if [ -x scripts/proxies.sh ]; then
  scripts/proxies.sh start "$proxies_dir"
  set -a
  . "$proxies_dir/env"
  set +a
fi
if [ -x scripts/pop3.sh ]; then
  scripts/pop3.sh start "$pop3_dir"
  set -a
  . "$pop3_dir/env"
  set +a
fi
# Not optional: the directory tests fail without it.
scripts/slapd.sh start "$slapd_dir"
set -a
. "$slapd_dir/env"
set +a
# The client's Wayland tests: a headless weston and a private session bus (scripts/wayland.sh).
scripts/wayland.sh start "$wayland_dir"
set -a
. "$wayland_dir/env"
set +a

# The peer transport on small networks of network namespaces and NAT routers of its own; prints
# its table of paths. Skips (status 77) when not root or without network namespaces.
scripts/netns-peer.sh build || { rc=$?; [ "$rc" -eq 77 ] || exit "$rc"; }

cd build
ctest --output-on-failure -j"$(nproc)"
