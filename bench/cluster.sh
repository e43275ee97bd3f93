#!/usr/bin/env bash
# Three mirelo-server nodes on one PostgreSQL database and one Redis, all on loopback, measured
# with mirelo-bench: relay at a fixed rate on one node and across the three, presence fan-out to
# users spread over the nodes, and the time until a killed node's users show offline elsewhere.
#   bench/cluster.sh [USERS [RATE]]     (defaults: 3000 users for presence and failover, 10000 msg/s)
#   SCENARIOS="relay presence failover" (the default) picks what runs; failover kills node b;
#   "soak" runs the compressed working day against node a (SOAK_CYCLES connection cycles).
# Uses the PostgreSQL and Redis that MIRELO_TEST_PG and MIRELO_TEST_REDIS name, or starts its own
# with scripts/services.sh. Build first: cmake --build build --target mirelo-server mirelo-bench
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/bin
users=${1:-3000}
rate=${2:-10000}
work=$(mktemp -d /tmp/mirelo-cluster-bench.XXXXXX)
chmod 755 "$work"  # the database servers run as their own users
services_started=
pids=()

finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${MIRELO_TEST_PG:-}" ]; then psql "$MIRELO_TEST_PG dbname=postgres" -qc "DROP DATABASE IF EXISTS mirelo_cluster_bench WITH (FORCE)" >/dev/null 2>&1 || true; fi
  if [ -n "$services_started" ]; then "$here/scripts/services.sh" stop "$work/services" || true; fi
  rm -rf "$work"
}
trap finish EXIT

if [ -z "${MIRELO_TEST_PG:-}" ] || [ -z "${MIRELO_TEST_REDIS:-}" ]; then
  "$here/scripts/services.sh" start "$work/services"
  services_started=1
  set -a; . "$work/services/env"; set +a
fi
pg_host=$(sed -n 's/.*host=\([^ ]*\).*/\1/p' <<<"$MIRELO_TEST_PG")
pg_port=$(sed -n 's/.*port=\([^ ]*\).*/\1/p' <<<"$MIRELO_TEST_PG")
pg_user=$(sed -n 's/.*user=\([^ ]*\).*/\1/p' <<<"$MIRELO_TEST_PG")
psql "$MIRELO_TEST_PG dbname=postgres" -qc "DROP DATABASE IF EXISTS mirelo_cluster_bench WITH (FORCE)" >/dev/null
psql "$MIRELO_TEST_PG dbname=postgres" -qc "CREATE DATABASE mirelo_cluster_bench ENCODING 'UTF8' TEMPLATE template0"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ports=()
for n in a b c; do
  port=$(free_port)
  ports+=("$port")
  mkdir -p "$work/$n"
  cat >"$work/$n/Server.ini" <<INI
[DATABASE SERVER]
DBType=5
[PostgreSQL]
ServerName=$pg_host
Port=$pg_port
DataBase=mirelo_cluster_bench
UserName=$pg_user
[ServerInfo]
ServerPort=$port
Pacing=0
LoginTimeout=86400000
[Cluster]
Redis=$MIRELO_TEST_REDIS
RedisUser=${MIRELO_TEST_REDIS_USER:-}
RedisPassword=${MIRELO_TEST_REDIS_PASSWORD:-}
NodeName=node-$n
[UserInfo]
ServerFtp=关
INI
done
"$bin/mirelo-server" --dir "$work/a" init-db >/dev/null
"$bin/mirelo-server" --dir "$work/a" seed-demo --users "$users" --departments 10 >/dev/null
for n in a b c; do
  "$bin/mirelo-server" --dir "$work/$n" >"$work/$n/stdout.log" 2>&1 &
  pids+=("$!")
done
for p in "${ports[@]}"; do
  for i in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break; sleep 0.1; done
done
sleep 1
all_ports=$(IFS=,; echo "${ports[*]}")
all_pids=$(IFS=,; echo "${pids[*]}")
echo "three nodes on ports $all_ports (pids $all_pids), $users accounts on PostgreSQL, Redis $MIRELO_TEST_REDIS"

bench() { echo; echo "== mirelo-bench $*"; "$bin/mirelo-bench" "$@" --host 127.0.0.1 || true; }
scenarios=" ${SCENARIOS:-relay presence failover} "
if [[ $scenarios == *" relay "* ]]; then
  bench relay --users 200 --rate "$rate" --duration 10 --port "${ports[0]}" --server-pid "${pids[0]}"
  bench relay --users 200 --rate "$rate" --duration 10 --ports "$all_ports" --server-pids "$all_pids"
fi
if [[ $scenarios == *" presence "* ]]; then
  bench presence --users "$users" --changes 20 --batch 500 --timeout 600 --ports "$all_ports" --server-pids "$all_pids"
fi
if [[ $scenarios == *" soak "* ]]; then
  # What node a keeps over a compressed working day, with residents on all three nodes.
  bench soak --users 200 --window 8 --cycles "${SOAK_CYCLES:-100000}" --sample 20 --duration 3600 --timeout 600 \
    --ports "$all_ports" --server-pids "$all_pids" --admin "$work/a"
fi
if [[ $scenarios == *" failover "* ]]; then
  bench failover --users "$users" --batch 500 --timeout 600 --ports "$all_ports" --server-pids "$all_pids"
fi
