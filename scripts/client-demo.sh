#!/usr/bin/env bash
# Starts mirelo-client against the demo server of ./run.sh (127.0.0.1, port 9413, or encrypted on
# 9415 when the demo server has its TLS port) with its own settings file, so that it never touches
# the user's real client settings.
#   scripts/client-demo.sh [USER]      log in as USER (default user1; demo password "pass")
# The login panel comes up filled in; press 登录 after typing the password.
set -euo pipefail
cd "$(dirname "$0")/.."
client=${MIRELO_CLIENT:-build/bin/mirelo-client}
user=${1:-user1}
home=var/demo-client
[ -x "$client" ] || { echo "client-demo.sh: $client is not built" >&2; exit 1; }
mkdir -p "$home"
ini="$home/settings-$user.ini"
encrypted=0
grep -qs '^TlsPort=[1-9]' var/demo/Server.ini && encrypted=1
if [ ! -f "$ini" ]; then
  cat >"$ini" <<INI
[Login]
HostName=127.0.0.1
ServerPort=${MIRELO_DEMO_PORT:-9413}
Encrypted=$encrypted
TlsPort=${MIRELO_DEMO_TLS_PORT:-9415}
UserName=$user
INI
fi
exec "$client" --home "$home" --settings "$ini" --no-keychain
