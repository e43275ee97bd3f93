#!/usr/bin/env bash
# Starts and stops the real proxies the client's tests connect through, on loopback.
#   scripts/proxies.sh start DIR   start dante (SOCKS4/4A/5, one instance without and one with
#                                  user name and password), tinyproxy and squid (HTTP CONNECT);
#                                  writes DIR/env, a shell file of exports the tests read
#   scripts/proxies.sh stop DIR    stop them by their process ids, remove the test account
# Runs as root (dante checks SOCKS5 passwords against a system account it creates and removes).
set -uo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

dante_port=${MIRELO_TEST_DANTE_PORT:-21080}
dante_auth_port=${MIRELO_TEST_DANTE_AUTH_PORT:-21081}
tiny_port=${MIRELO_TEST_TINYPROXY_PORT:-28888}
squid_port=${MIRELO_TEST_SQUID_PORT:-23128}
proxy_user=mirelo-proxytest
# Every proxy leaves from this address of loopback, where the client itself connects from
# 127.0.0.1: a server that sees it was reached through the proxy, not around it.
outgoing=${MIRELO_TEST_PROXY_OUTGOING:-127.0.0.2}

# wait_port, stop_pidfile. The proxies get 60 s to listen: squid is slow on a loaded machine.
. "$(dirname "$(readlink -f "$0")")/component-lib.sh"

dante_conf() {  # dante_conf PORT METHOD
  cat <<CONF
logoutput: $dir/danted-$1.log
internal: 127.0.0.1 port = $1
external: $outgoing
clientmethod: none
socksmethod: $2
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF
}

start() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"  # squid and tinyproxy drop to their own users and write their logs here
  local ok=0 password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

  if [ "$(id -u)" -ne 0 ]; then echo "proxies.sh: needs root" >&2; return 1; fi

  # dante without authentication: SOCKS4, SOCKS4A and SOCKS5
  dante_conf "$dante_port" none >"$dir/danted.conf"
  /usr/sbin/danted -f "$dir/danted.conf" -p "$dir/danted.pid" -D 2>>"$dir/danted-start.log"
  wait_port "$dante_port" 60 || { echo "dante did not start" >&2; ok=1; }

  # dante with user name and password (SOCKS5 method 2, checked against a system account)
  id "$proxy_user" >/dev/null 2>&1 || useradd -M -N -s /usr/sbin/nologin "$proxy_user"
  echo "$proxy_user:$password" | chpasswd
  dante_conf "$dante_auth_port" username >"$dir/danted-auth.conf"
  /usr/sbin/danted -f "$dir/danted-auth.conf" -p "$dir/danted-auth.pid" -D 2>>"$dir/danted-start.log"
  wait_port "$dante_auth_port" 60 || { echo "dante (auth) did not start" >&2; ok=1; }

  # tinyproxy: HTTP CONNECT, answers HTTP/1.0 200
  cat >"$dir/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $tiny_port
Listen 127.0.0.1
Bind $outgoing
Timeout 600
LogFile "$dir/tinyproxy.log"
LogLevel Info
MaxClients 50
Allow 127.0.0.1
CONF
  touch "$dir/tinyproxy.log"; chown nobody "$dir/tinyproxy.log"
  /usr/bin/tinyproxy -d -c "$dir/tinyproxy.conf" >/dev/null 2>&1 &
  echo $! >"$dir/tinyproxy.pid"
  wait_port "$tiny_port" 60 || { echo "tinyproxy did not start" >&2; ok=1; }

  # squid: HTTP CONNECT, answers HTTP/1.1 200, to any port of loopback
  mkdir -p "$dir/squid"; chown proxy: "$dir/squid"
  cat >"$dir/squid.conf" <<CONF
http_port 127.0.0.1:$squid_port
tcp_outgoing_address $outgoing
acl to_loopback dst 127.0.0.0/8
acl from_loopback src 127.0.0.0/8
http_access allow from_loopback to_loopback
http_access deny all
cache deny all
cache_mem 8 MB
cache_effective_user proxy
pid_filename $dir/squid/squid.pid
access_log $dir/squid/access.log
cache_log $dir/squid/cache.log
coredump_dir $dir/squid
shutdown_lifetime 1 seconds
CONF
  /usr/sbin/squid -N -f "$dir/squid.conf" >"$dir/squid-start.log" 2>&1 &
  echo $! >"$dir/squid.pid"
  wait_port "$squid_port" 60 || { echo "squid did not start" >&2; ok=1; }

  cat >"$dir/env" <<ENV
export MIRELO_TEST_DANTE_PORT=$dante_port
export MIRELO_TEST_DANTE_AUTH_PORT=$dante_auth_port
export MIRELO_TEST_DANTE_USER=$proxy_user
export MIRELO_TEST_DANTE_PASSWORD=$password
export MIRELO_TEST_TINYPROXY_PORT=$tiny_port
export MIRELO_TEST_SQUID_PORT=$squid_port
export MIRELO_TEST_PROXY_OUTGOING=$outgoing
ENV
  return $ok
}

stop() {
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/danted.pid"
  stop_pidfile "$dir/danted-auth.pid"
  stop_pidfile "$dir/tinyproxy.pid"
  stop_pidfile "$dir/squid.pid"
  if id "$proxy_user" >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then userdel "$proxy_user" 2>/dev/null; fi
  rm -f "$dir/env"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
