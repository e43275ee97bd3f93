#!/usr/bin/env bash
# Builds the Debian packages from the build folder $1, unpacks mirelo-server into a throw-away
# root and checks it: its files, its maintainer scripts, its unit file (systemd-analyze verify
# where available), and that the packaged program creates its tables on the default Server.ini.
# Then, as root, installs it for real with apt-get in a brand-new Debian 12 root made by
# mmdebstrap from this machine's apt sources (install_in_root.sh: the user, the folder, TLS on, an
# administrator, a login over TLS with $2 (mirelo-package-login), upgrade, remove, purge).
# Not root: that part cannot run, and the test reports itself skipped (77).
set -euo pipefail
build=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mirelo-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
server=$(ls "$work"/out/mirelo-server_*.deb 2>/dev/null | head -1)
client=$(ls "$work"/out/mirelo-client_*.deb 2>/dev/null | head -1)
gui=$(ls "$work"/out/mirelo-server-gui_*.deb 2>/dev/null | head -1)
[ -n "$server" ] && [ -n "$client" ] && [ -n "$gui" ] || { ls "$work/out"; fail "missing packages"; }

root=$work/root
dpkg-deb -x "$server" "$root"
for f in usr/bin/mirelo-server lib/systemd/system/mirelo-server.service \
         usr/share/mirelo-server/Server.ini.default usr/share/doc/mirelo-server/README.md; do
  [ -e "$root/$f" ] || fail "mirelo-server lacks /$f"
done
[ -x "$root/usr/bin/mirelo-server" ] || fail "mirelo-server is not executable"
dpkg-deb -e "$server" "$work/control"
for s in postinst prerm postrm; do [ -x "$work/control/$s" ] || fail "no $s"; done
grep -q '^Depends:.*adduser' "$work/control/control" || fail "mirelo-server does not depend on adduser"
grep -q '^Depends:.*libsoci-sqlite3' "$work/control/control" || fail "mirelo-server does not depend on its SQLite backend"
grep -q 'init-db' "$work/control/postinst" || fail "postinst does not create the tables"
grep -q '^ExecStart=/usr/bin/mirelo-server --dir /var/lib/mirelo$' "$root/lib/systemd/system/mirelo-server.service" \
  || fail "unit does not run the server on /var/lib/mirelo"
grep -q '^User=mirelo$' "$root/lib/systemd/system/mirelo-server.service" || fail "unit runs as root"

if command -v systemd-analyze >/dev/null; then
  # Against this machine's systemd, with the program where the package unpacked it.
  mkdir -p "$work/unit"
  sed "s|/usr/bin/mirelo-server|$root/usr/bin/mirelo-server|" "$root/lib/systemd/system/mirelo-server.service" \
    >"$work/unit/mirelo-server.service"
  out=$(systemd-analyze verify "$work/unit/mirelo-server.service" 2>&1 || true)
  [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify"; }
  echo "systemd-analyze verify: ok"
fi

clientFiles=$(dpkg-deb -c "$client")
guiFiles=$(dpkg-deb -c "$gui")
grep -q './usr/share/applications/mirelo-client.desktop' <<<"$clientFiles" || fail "client lacks its .desktop entry"
grep -q './usr/share/icons/hicolor/scalable/apps/mirelo-client.svg' <<<"$clientFiles" || fail "client lacks its icon"
grep -q './usr/bin/mirelo-client$' <<<"$clientFiles" || fail "client lacks its program"
grep -q './usr/share/mirelo-client/Face/70.gif$' <<<"$clientFiles" || fail "client lacks its faces"
grep -q './usr/share/mirelo-client/Pic/Faces.bmp$' <<<"$clientFiles" || fail "client lacks its face sheet"
grep -q './usr/share/mirelo-client/Back/6.jpg$' <<<"$clientFiles" || fail "client lacks its chat backgrounds"
grep -q './usr/share/mirelo-client/Images/FileClose.gif$' <<<"$clientFiles" || fail "client lacks its fragment pictures"
grep -q './usr/share/mirelo-client/Sound/Type.wav$' <<<"$clientFiles" || fail "client lacks its sounds"
grep -q './usr/share/mirelo-client/MySkins/dd/pw.bmp$' <<<"$clientFiles" || fail "client lacks its skin"
grep -q './usr/bin/mirelo-server-gui$' <<<"$guiFiles" || fail "server-gui lacks its program"

# What postinst does on the first install, with the packaged program and settings.
data=$work/data
mkdir -p "$data"
sed "s/@FTP_PASSWORD@/test/" "$root/usr/share/mirelo-server/Server.ini.default" >"$data/Server.ini"
"$root/usr/bin/mirelo-server" --dir "$data" init-db >/dev/null
[ -s "$data/mirelo.db" ] || fail "init-db made no database"
"$root/usr/bin/mirelo-server" --dir "$data" admin dept add 总部 >/dev/null
"$root/usr/bin/mirelo-server" --dir "$data" admin --json dept list | grep -q '"name":"总部"' || fail "admin on the packaged server"
echo "packages: $(cd "$work/out" && ls *.deb | tr '\n' ' ')"

# For real, in a brand-new root. Everything it needs is in scripts/packages-test.txt; a missing
# piece fails, it never passes unseen.
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the install in a fresh Debian root is left out"
  exit 77
fi
for tool in mmdebstrap unshare ip dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh test installs it)"
done
[ -x "$probe" ] || fail "no login client at $probe (ninja mirelo-package-login)"
mkdir "$work/logs"
# mmdebstrap mounts /proc, /sys and /dev in the root for the hook and throws the root away after.
if ! mmdebstrap --variant=apt --quiet \
    --customize-hook="'$here/install_in_root.sh' \"\$1\" '$server' '$probe' '$work/logs'" \
    bookworm /dev/null >"$work/mmdebstrap.log" 2>&1; then
  tail -n 80 "$work/mmdebstrap.log"
  fail "the install in a fresh Debian root"
fi
cat "$work/mmdebstrap.log"
echo "ok"
