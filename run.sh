#!/usr/bin/env bash
# Builds Mirelo and runs the server on its embedded default: a demo organisation on SQLite in
# var/demo/, listening on port 9413 (TCP and UDP), with TLS on port 9415 (a self-signed
# certificate made at the demo's set-up) and its FTP service on (port 9414, AUTH TLS offered);
# with a display, a client too.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build
scripts/build.sh programs

demo=var/demo
server=build/bin/mirelo-server
mkdir -p "$demo/FILES/FILES"
if [ ! -f "$demo/Server.ini" ]; then
  cat >"$demo/Server.ini" <<'INI'
[DATABASE SERVER]
DBType=4

[SQLite]
FileName=mirelo.db

[ServerInfo]
ServerPort=9413
TlsPort=9415

[AutoConnect]
Interval=1

[UserInfo]
ServerFtp=开
ClientFtp=开
FtpPort=9414
INI
fi
if [ ! -s "$demo/mirelo.db" ]; then  # missing or empty: a new database
  "$server" --dir "$demo" init-db
  "$server" --dir "$demo" seed-demo
  echo "Demo organisation: accounts user1 ... user50, password 'pass'."
fi
# The TLS port's certificate: made once; clients pin it, so it is kept from then on.
if grep -q '^TlsPort=[1-9]' "$demo/Server.ini" && [ ! -f "$demo/mirelo.crt" ]; then
  "$server" --dir "$demo" make-cert >/dev/null
fi
# With a display, a client for user1 opens as well once the server listens.
client_note="scripts/client-demo.sh USER   (from this folder, on a display; e.g. user2)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/bin/mirelo-client ] && [ -x scripts/client-demo.sh ]; then
  (sleep 2; scripts/client-demo.sh user1 >/dev/null 2>&1 || true) &
  client_note="a client for user1 opens on this display; more: scripts/client-demo.sh USER"
fi
port=$(sed -n 's/^ServerPort=\([0-9]*\).*/\1/p' "$demo/Server.ini" | head -n1)
tls_port=$(sed -n 's/^TlsPort=\([0-9]*\).*/\1/p' "$demo/Server.ini" | head -n1)
ftp_port=$(sed -n 's/^FtpPort=\([0-9]*\).*/\1/p' "$demo/Server.ini" | head -n1)
fingerprint=$("$server" --dir "$demo" fingerprint 2>/dev/null || echo "(no certificate: the TLS port is off)")
cat <<EOF

Mirelo demo server ($PWD/$demo)
  plain port   ${port:-9413} (TCP and UDP)
  TLS port     ${tls_port:-off}, certificate $fingerprint
  FTP port     ${ftp_port:-off} (explicit TLS offered)
  accounts     user1 ... user50 in 5 departments, password 'pass'
  client       $client_note
  log          $PWD/$demo/Logs/$(date +%F).log
  stop         Ctrl+C (the demo organisation stays in $demo/; delete that folder to start afresh)

EOF
exec "$server" --dir "$demo"
