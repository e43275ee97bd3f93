#!/usr/bin/env bash
# Installs the Debian packages Mirelo needs, only those that are missing.
# Usage: scripts/deps.sh build|test
# "build" is what the programs need; "test" adds what the test suite starts for real.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)

wanted=()
for g in "${groups[@]}"; do
  f="$here/packages-$g.txt"
  [ -f "$f" ] || { echo "deps.sh: no package list for '$g'" >&2; exit 2; }
  while read -r p _; do
    case "$p" in ''|'#'*) continue ;; esac
    wanted+=("$p")
  done < "$f"
  # the test group always includes the build group
  if [ "$g" = test ] && [ -f "$here/packages-build.txt" ]; then
    while read -r p _; do
      case "$p" in ''|'#'*) continue ;; esac
      wanted+=("$p")
    done < "$here/packages-build.txt"
  fi
done

missing=()
for p in "${wanted[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$st" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: these packages are missing and installing them needs root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
