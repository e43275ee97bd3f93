#!/usr/bin/env bash
# Starts and stops the throw-away database servers (and the Redis of the cluster tests) the tests
# run against, on loopback.
#   scripts/services.sh start DIR   initialise and start everything under DIR, write DIR/env
#   scripts/services.sh stop DIR    stop what DIR/env describes (safe to call twice)
# MIRELO_SERVICES="pg redis" starts only those (of pg, pg2, mysql, redis; default all): what a
# cluster of nodes needs, for a script that runs one inside a network namespace.
# DIR/env is a shell file of exports the tests read (MIRELO_TEST_PG, MIRELO_TEST_MYSQL, ...).
# Runs as root without a service manager; each server is stopped by its own process id.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
. "$(dirname "$(readlink -f "$0")")/component-lib.sh"  # secret, stop_pidfile

pgbin=/usr/lib/postgresql/15/bin

# The first port from BASE on that nothing listens on (TCP, loopback), skipping ports already
# chosen. The bases lie below Linux's ephemeral range, where client sockets would collide.
chosen=" "
pick_port() {
  local p
  for p in $(seq "$1" $(($1 + 500))); do
    case "$chosen" in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then  # refused: nobody listens
      chosen="$chosen$p "
      echo "$p"
      return 0
    fi
  done
  echo "services.sh: no free port from $1 on" >&2
  return 1
}

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# start_pg NAME PORT: a cluster in $dir/NAME, trust auth, listening on 127.0.0.1:PORT
start_pg() {
  local name=$1 port=$2 data="$dir/$1"
  mkdir -p "$data"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir" "$data"
  if [ ! -f "$data/PG_VERSION" ]; then
    as_postgres "$pgbin/initdb" -D "$data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 >"$dir/$name-init.log" 2>&1 \
      || { cat "$dir/$name-init.log" >&2; return 1; }
  fi
  as_postgres "$pgbin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $data -c fsync=off -c full_page_writes=off" start >/dev/null \
    || { cat "$data/server.log" >&2; return 1; }
}

start_mysql() {
  local data="$dir/mysql" sock="$dir/mysql.sock"
  mkdir -p "$data"
  if [ ! -d "$data/mysql" ]; then
    mariadb-install-db --user=root --datadir="$data" --auth-root-authentication-method=socket \
      --skip-test-db >"$dir/mysql-init.log" 2>&1 || { cat "$dir/mysql-init.log" >&2; return 1; }
  fi
  mariadbd --no-defaults --user=root --datadir="$data" --socket="$sock" --port="$my_port" \
    --bind-address=127.0.0.1 --skip-name-resolve --innodb-flush-log-at-trx-commit=0 \
    --pid-file="$dir/mysql.pid" --log-error="$dir/mysql.err" >/dev/null 2>&1 &
  echo $! >"$dir/mysql.server-pid"
  local i
  for i in $(seq 1 120); do
    if mariadb --no-defaults --socket="$sock" -uroot -e "SELECT 1" >/dev/null 2>&1; then break; fi
    sleep 0.5
  done
  mariadb --no-defaults --socket="$sock" -uroot -e \
    "CREATE USER IF NOT EXISTS 'mirelo'@'127.0.0.1' IDENTIFIED BY 'mirelo-test';
     GRANT ALL PRIVILEGES ON *.* TO 'mirelo'@'127.0.0.1' WITH GRANT OPTION;" \
    || { cat "$dir/mysql.err" >&2; return 1; }
}

# start_redis NAME PORT: a Redis without persistence on 127.0.0.1:PORT, its pid in $dir/NAME.pid,
# locked as a deployment should lock it: the default user has a password (the tests' own, to
# empty it between tests), and the servers use the ACL user "mirelo", which reaches only the
# mirelo: keys and channels and no dangerous command. Passwords made at the first start are kept
# in $dir/NAME.secrets (mode 600) for the restarts.
start_redis() {
  local name=$1 port=$2
  if [ ! -f "$dir/$name.secrets" ]; then
    (umask 077; printf '%s\n%s\n' "$(secret)" "$(secret)" >"$dir/$name.secrets")
  fi
  local admin_pw user_pw
  admin_pw=$(sed -n 1p "$dir/$name.secrets")
  user_pw=$(sed -n 2p "$dir/$name.secrets")
  # The passwords go through a configuration file, not the command line (ps shows that).
  (umask 077; cat >"$dir/$name.conf" <<CONF
requirepass $admin_pw
user mirelo on >$user_pw ~mirelo:* &mirelo:* +@all -@dangerous
CONF
  )
  redis-server "$dir/$name.conf" --bind 127.0.0.1 --port "$port" --save "" --appendonly no --daemonize no \
    --dir "$dir" --logfile "$dir/$name.log" >/dev/null 2>&1 &
  echo $! >"$dir/$name.pid"
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  cat "$dir/$name.log" >&2
  return 1
}

stop_redis() {
  stop_pidfile "$dir/$1.pid"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    pg_port=${MIRELO_TEST_PG_PORT:-$(pick_port 25432)}
    chosen="$chosen$pg_port "
    pg2_port=${MIRELO_TEST_PG2_PORT:-$(pick_port $((pg_port + 1)))}
    chosen="$chosen$pg2_port "
    my_port=${MIRELO_TEST_MYSQL_PORT:-$(pick_port 23306)}
    wanted=" ${MIRELO_SERVICES:-pg pg2 mysql redis} "
    if [[ $wanted == *" pg "* ]]; then start_pg pg "$pg_port" || exit 1; fi
    if [[ $wanted == *" pg2 "* ]]; then start_pg pg2 "$pg2_port" || exit 1; fi
    if [[ $wanted == *" mysql "* ]]; then start_mysql || exit 1; fi
    redis_port=${MIRELO_TEST_REDIS_PORT:-$(pick_port 26379)}
    if [[ $wanted == *" redis "* ]]; then start_redis redis "$redis_port" || exit 1; fi
    cat >"$dir/env" <<ENV
export MIRELO_TEST_PG="host=127.0.0.1 port=$pg_port user=postgres"
export MIRELO_TEST_MYSQL="host=127.0.0.1 port=$my_port user=mirelo password=mirelo-test"
export MIRELO_TEST_ODBC_DRIVER="PostgreSQL Unicode"
export MIRELO_TEST_PG_RESTARTABLE="host=127.0.0.1 port=$pg2_port user=postgres"
export MIRELO_TEST_PG_RESTARTABLE_STOP="$(readlink -f "$0") pg-stop $dir pg2"
export MIRELO_TEST_PG_RESTARTABLE_START="$(readlink -f "$0") pg-start $dir pg2 $pg2_port"
export MIRELO_TEST_REDIS="127.0.0.1:$redis_port"
export MIRELO_TEST_REDIS_USER=mirelo
export MIRELO_TEST_REDIS_PASSWORD=$(sed -n 2p "$dir/redis.secrets" 2>/dev/null)
export MIRELO_TEST_REDIS_ADMIN_PASSWORD=$(sed -n 1p "$dir/redis.secrets" 2>/dev/null)
export MIRELO_TEST_REDIS_STOP="$(readlink -f "$0") redis-stop $dir redis"
export MIRELO_TEST_REDIS_START="$(readlink -f "$0") redis-start $dir redis $redis_port"
ENV
    echo "services ($(echo $wanted)): PostgreSQL on 127.0.0.1:$pg_port and :$pg2_port, MariaDB on 127.0.0.1:$my_port, Redis on 127.0.0.1:$redis_port"
    ;;
  pg-stop)   # used by the test that takes its database away while the server runs
    as_postgres "$pgbin/pg_ctl" -D "$dir/$3" -m immediate -w stop >/dev/null 2>&1
    ;;
  pg-start)
    start_pg "$3" "$4"
    ;;
  redis-stop)   # used by the cluster test that takes the bus away while the nodes run
    stop_redis "$3"
    ;;
  redis-start)
    start_redis "$3" "$4"
    ;;
  stop)
    stop_redis redis
    for name in pg pg2; do
      [ -f "$dir/$name/postmaster.pid" ] && as_postgres "$pgbin/pg_ctl" -D "$dir/$name" -m fast -w stop >/dev/null 2>&1
    done
    if [ -f "$dir/mysql.server-pid" ]; then
      pid=$(cat "$dir/mysql.server-pid")
      if kill "$pid" 2>/dev/null; then
        for i in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
      fi
      rm -f "$dir/mysql.server-pid"
    fi
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
exit 0
