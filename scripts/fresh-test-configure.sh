#!/usr/bin/env bash
# The test build on a brand-new Debian 12 root: a minimal root made by mmdebstrap from this
# machine's own apt sources, the committed tree (HEAD) copied in, then `scripts/deps.sh test` and a
# configure of the whole build with the tests on. A package missing from scripts/packages-test.txt
# fails here, before anyone meets it; nothing is compiled, so it costs the root and the installs.
# Run as root from the checkout; needs mmdebstrap. The root is thrown away afterwards.
set -euo pipefail
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
command -v mmdebstrap >/dev/null || { echo "fresh-test-configure: apt-get install mmdebstrap first" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-test-configure: run as root" >&2; exit 2; }
work=$(mktemp -d -t fresh-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
git -C "$repo" archive --format=tar HEAD >"$work/src.tar"
inner='cd /src && { scripts/deps.sh test && cmake -S . -B /tmp/build -G Ninja -DMIRELO_TESTS=ON; } >/log 2>&1;
       rc=$?; if [ $rc -eq 0 ]; then echo FRESH-OK >>/log; else echo "FRESH-FAIL configure ended with $rc" >>/log; fi'
set +e
mmdebstrap --variant=apt --include=ca-certificates,git,procps \
  --customize-hook="mkdir -p \"\$1/src\" && tar -C \"\$1/src\" -xf '$work/src.tar'" \
  --customize-hook="chroot \"\$1\" bash -c '$inner'; cp \"\$1/log\" '$work/log' 2>/dev/null; exit 0" \
  bookworm /dev/null >"$work/mmdebstrap.log" 2>&1
set -e
if [ ! -f "$work/log" ]; then tail -n 30 "$work/mmdebstrap.log"; echo "fresh-test-configure: no log from inside the root" >&2; exit 1; fi
tail -n 20 "$work/log"
grep -q '^FRESH-OK' "$work/log"
