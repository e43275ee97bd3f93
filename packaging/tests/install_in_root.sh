#!/usr/bin/env bash
# Installs mirelo-server for real in the brand-new Debian root ROOT (made by package_test.sh with
# mmdebstrap, which mounts /proc, /sys and /dev in it while this runs), as an administrator would:
#   apt-get install ./mirelo-server_….deb    the user, the folder, the tables, TLS on, no warnings
#   the server as mirelo, admin commands as mirelo, a login over TLS on the default port 9415
#   an upgrade (the same package a version up)    settings, database and certificate kept
#   apt-get remove, then apt-get purge            the folder and the user gone, nothing left behind
# Usage: install_in_root.sh ROOT SERVER_DEB LOGIN_PROBE LOGDIR. The server runs in a network
# namespace of its own, so the default ports never meet a server running on this machine.
set -euo pipefail
root=$1 deb=$2 probe=$3 logs=$4
data=/var/lib/mirelo
fail() { echo "FAIL: $*" >&2; exit 1; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
as_mirelo() { in_root runuser -u mirelo -- /usr/bin/mirelo-server --dir "$data" "$@"; }

# apt's messages that come from this minimal root, not from the package: the root has no apt-utils
# for debconf's pre-configuration.
quiet_env='^debconf: delaying package configuration, since apt-utils is not installed$'
# apt-get's output of one step into LOGDIR/NAME.log; any warning, error or notice in it fails.
apt_step() {
  local name=$1
  shift
  if ! in_root sh -c "cd /tmp && apt-get -y -q -o APT::Install-Recommends=true $*" >"$logs/$name.log" 2>&1; then
    cat "$logs/$name.log"
    fail "apt-get $* failed"
  fi
  local bad
  bad=$(grep -v -E "$quiet_env" "$logs/$name.log" |
        grep -i -E '^(W|E|N):|warn|error|cannot|can.t|no such file|denied|not found' || true)
  [ -z "$bad" ] || { cat "$logs/$name.log"; fail "$name printed: $bad"; }
}
# Every path of the root except what apt and dpkg keep about themselves, mounted file systems and
# the shadow tools' backups of the previous passwd/group (they hold the last user removed).
listing() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
      -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
      -o -path './etc/*-' \) -prune -o -print | sort)
}
mode_of() { in_root stat -c '%U:%G %a' "$1"; }

listing >"$logs/before.list"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")
chmod 644 "$root/tmp/$name"

# --- install
apt_step install install "./$name"
cat "$logs/install.log"
passwd=$(in_root getent passwd mirelo) || fail "no user mirelo"
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd"
[ "$home" = "$data" ] || fail "mirelo's home is $home"
[ "$uid" -lt 1000 ] || fail "mirelo is not a system user (uid $uid)"
case "$shell" in */nologin|*/false) ;; *) fail "mirelo has the shell $shell" ;; esac
in_root getent group mirelo >/dev/null || fail "no group mirelo"
[ "$(mode_of $data)" = "mirelo:mirelo 750" ] || fail "$data is $(mode_of $data)"
[ "$(mode_of $data/Server.ini)" = "mirelo:mirelo 600" ] || fail "Server.ini is $(mode_of $data/Server.ini)"
[ "$(mode_of $data/mirelo.key)" = "mirelo:mirelo 600" ] || fail "the TLS key is $(mode_of $data/mirelo.key)"
[ -s "$root$data/mirelo.crt" ] || fail "no TLS certificate"
[ -s "$root$data/mirelo.db" ] || fail "no database"
grep -q '^TlsPort=9415' "$root$data/Server.ini" || fail "Server.ini opens no TLS port"
fp=$(as_mirelo fingerprint) || fail "fingerprint"
[[ $fp =~ ^SHA-256\ ([0-9A-F]{2}:){31}[0-9A-F]{2}$ ]] || fail "fingerprint printed $fp"
# The fingerprint as the install printed it: two halves on lines of their own (apt runs the
# maintainer scripts on a terminal of its own, so their lines end in CR LF).
printed() { tr -d '\r' <"$1" | grep -E '^    ([0-9A-F]{2}:){15}[0-9A-F]{2}$' | tr -d ' ' | paste -sd: -; }
grep -q '^mirelo-server: encrypted port 9415\.' "$logs/install.log" || fail "the install did not print the encrypted port"
[ "SHA-256 $(printed "$logs/install.log")" = "$fp" ] || fail "the install printed another fingerprint than $fp"
grep -q "mirelo-server --dir $data fingerprint" "$logs/install.log" || fail "the install did not say how to see the fingerprint again"

# --- the packaged server as its unit runs it, an administrator, and a client over TLS
serve() {
  unshare --net bash -s "$root" "$uid" "$gid" "$probe" "$logs" <<'EOS'
set -euo pipefail
root=$1 uid=$2 gid=$3 probe=$4 logs=$5
ip link set lo up
chroot --userspec="$uid:$gid" --groups="$gid" "$root" env -i HOME=/var/lib/mirelo \
  /usr/bin/mirelo-server --dir /var/lib/mirelo </dev/null >"$logs/server.out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
up=0
for _ in $(seq 1 300); do
  if (exec 3<>/dev/tcp/127.0.0.1/9415) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/9413) 2>/dev/null; then up=1; break; fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
[ "$up" = 1 ] || { cat "$logs/server.out"; cat "$root"/var/lib/mirelo/Logs/*.log 2>/dev/null; echo "FAIL: the packaged server does not listen on 9413 and 9415" >&2; exit 1; }
admin() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin runuser -u mirelo -- /usr/bin/mirelo-server --dir /var/lib/mirelo admin "$@"; }
admin dept add 总部 </dev/null >/dev/null
echo 'Packaged1!' | admin account add zhangsan --dept 总部 --name 张三 >/dev/null
admin apply </dev/null >/dev/null
# The organisation reloads after apply: the login is tried until the new account is there.
for _ in $(seq 1 50); do
  if echo 'Packaged1!' | "$probe" 127.0.0.1 9415 zhangsan >"$logs/login.out" 2>&1; then exit 0; fi
  sleep 0.2
done
cat "$logs/login.out"
echo "FAIL: no login over TLS on the packaged server" >&2
exit 1
EOS
}
serve || fail "the packaged server"
grep -qx "$fp" "$logs/login.out" || fail "the TLS port showed another certificate: $(head -1 "$logs/login.out")"
grep -qx 'dept 总部' "$logs/login.out" || fail "the login did not see the new department"

# --- upgrade: the same package one version up keeps settings, certificate and organisation
ini_before=$(sha256sum <"$root$data/Server.ini")
key_before=$(sha256sum <"$root$data/mirelo.key")
up=$root/tmp/up
dpkg-deb -R "$deb" "$up"
sed -i 's/^Version: \(.*\)$/Version: \1+1/' "$up/DEBIAN/control"
dpkg-deb -b "$up" "$root/tmp/upgrade.deb" >/dev/null
rm -rf "$up"
chmod 644 "$root/tmp/upgrade.deb"
apt_step upgrade install ./upgrade.deb
[ "$(as_mirelo fingerprint)" = "$fp" ] || fail "the upgrade changed the certificate"
[ "$(sha256sum <"$root$data/Server.ini")" = "$ini_before" ] || fail "the upgrade changed Server.ini"
[ "$(sha256sum <"$root$data/mirelo.key")" = "$key_before" ] || fail "the upgrade changed the key"
[ "$(mode_of $data/mirelo.key)" = "mirelo:mirelo 600" ] || fail "after the upgrade the key is $(mode_of $data/mirelo.key)"
as_mirelo admin --json dept list | grep -q '"name":"总部"' || fail "the upgrade lost the organisation"
[ "SHA-256 $(printed "$logs/upgrade.log")" = "$fp" ] || fail "the upgrade did not print the fingerprint"

# --- remove keeps the data and the user; purge takes them; nothing of the package stays
apt_step remove remove mirelo-server
[ -f "$root$data/mirelo.key" ] && [ -f "$root$data/Server.ini" ] || fail "remove took the data folder"
in_root getent passwd mirelo >/dev/null || fail "remove took the user"
apt_step purge purge mirelo-server
[ ! -e "$root$data" ] || fail "purge left $data"
! in_root getent passwd mirelo >/dev/null || fail "purge left the user"
! in_root getent group mirelo >/dev/null || fail "purge left the group"
apt_step autoremove autoremove --purge
listing >"$logs/after.list"
left=$(comm -13 "$logs/before.list" "$logs/after.list")
[ -z "$left" ] || fail "left behind: $left"
echo "installed, served over TLS, upgraded, removed and purged in a fresh root: ok"
