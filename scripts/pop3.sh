#!/usr/bin/env bash
# Starts and stops the real POP3 server the client's mail-check tests log in to, on loopback.
#   scripts/pop3.sh start DIR   start dovecot with a plain POP3 listener and a POP3-over-TLS one
#                               (a self-signed certificate made here), users mirelo1..mirelo8 in a
#                               passwd-file, each with an empty maildir under DIR/home/<user>/Maildir
#                               that the tests fill; writes DIR/env, a shell file of exports
#   scripts/pop3.sh stop DIR    stop it by its process id
# Runs as root without a service manager; the mailboxes belong to nobody.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

pop3_port=${MIRELO_TEST_POP3_PORT:-21110}
pop3s_port=${MIRELO_TEST_POP3S_PORT:-21995}
users="mirelo1 mirelo2 mirelo3 mirelo4 mirelo5 mirelo6 mirelo7 mirelo8"

. "$(dirname "$(readlink -f "$0")")/component-lib.sh"

start() {
  if [ "$(id -u)" -ne 0 ]; then echo "pop3.sh: needs root" >&2; return 1; fi
  [ -x /usr/sbin/dovecot ] || { echo "pop3.sh: dovecot is not installed" >&2; return 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"
  local password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1 ||
    { echo "pop3.sh: openssl failed" >&2; return 1; }
  chmod 600 "$dir/key.pem"; chmod 644 "$dir/cert.pem"

  : >"$dir/passwd"
  for u in $users; do
    echo "$u:{PLAIN}$password" >>"$dir/passwd"
    mkdir -p "$dir/home/$u/Maildir/new" "$dir/home/$u/Maildir/cur" "$dir/home/$u/Maildir/tmp"
  done
  chmod 755 "$dir/home"
  chown -R nobody:nogroup "$dir/home"
  mkdir -p "$dir/run" "$dir/state"

  cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
instance_name = mirelo-test-pop3
protocols = pop3
listen = 127.0.0.1
ssl = yes
ssl_cert = <$dir/cert.pem
ssl_key = <$dir/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 1 secs
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$dir/home/%u
}
mail_location = maildir:~/Maildir
pop3_uidl_format = %08Xu%08Xv
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $pop3_port
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $pop3s_port
    ssl = yes
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
CONF
  /usr/sbin/dovecot -c "$dir/dovecot.conf" 2>>"$dir/dovecot-start.log" ||
    { echo "pop3.sh: dovecot did not start (see $dir/dovecot-start.log)" >&2; return 1; }
  wait_port "$pop3_port" || { echo "pop3.sh: no listener on $pop3_port" >&2; return 1; }
  wait_port "$pop3s_port" || { echo "pop3.sh: no listener on $pop3s_port" >&2; return 1; }

  cat >"$dir/env" <<ENV
export MIRELO_TEST_POP3_PORT=$pop3_port
export MIRELO_TEST_POP3S_PORT=$pop3s_port
export MIRELO_TEST_POP3_PASSWORD=$password
export MIRELO_TEST_POP3_HOME=$dir/home
export MIRELO_TEST_POP3_CA=$dir/cert.pem
ENV
}

stop() {
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/run/master.pid"
  rm -f "$dir/env"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
