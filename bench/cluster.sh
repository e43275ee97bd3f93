#!/usr/bin/env bash
# Three mirelo-server nodes on one PostgreSQL database and one Redis, all on loopback, measured
# with mirelo-bench: relay at a fixed rate on one node and across the three, presence fan-out to
# users spread over the nodes, and the time until a killed node's users show offline elsewhere.
#   bench/cluster.sh [USERS [RATE]]     (defaults: 3000 users for presence and failover, 10000 msg/s)
#   SCENARIOS="relay presence failover" (the default) picks what runs; failover kills node b;
#   "soak" runs the compressed working day against node a (SOAK_CYCLES connection cycles);
#   "login" logs USERS in at once, spread over the nodes ("login-a": all on node a);
#   "presence-b" is presence with node b's CPU reported (a node that only receives the changes).
#   RELAY_ROUNDS=N alternates relay on one node and across the three N times (default 1).
#   SERVER_BIN=PATH runs another build's mirelo-server as the nodes (for figures before a change).
# After every run it prints the CPU seconds each node and Redis spent during it and the Redis
# commands it took (Redis's own INFO: cpu, commandstats), and at the end how many forwarded
# messages went without a receipt in time (the nodes' logs).
# Uses the PostgreSQL and Redis that MIRELO_TEST_PG and MIRELO_TEST_REDIS name, or starts its own
# with scripts/services.sh. Build first: cmake --build build --target mirelo-server mirelo-bench
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/bin
server_bin=${SERVER_BIN:-$bin/mirelo-server}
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
"$server_bin" --dir "$work/a" init-db >/dev/null
"$server_bin" --dir "$work/a" seed-demo --users "$users" --departments 10 >/dev/null
for n in a b c; do
  "$server_bin" --dir "$work/$n" >"$work/$n/stdout.log" 2>&1 &
  pids+=("$!")
done
for p in "${ports[@]}"; do
  for i in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break; sleep 0.1; done
done
sleep 1
all_ports=$(IFS=,; echo "${ports[*]}")
all_pids=$(IFS=,; echo "${pids[*]}")
echo "three nodes ($server_bin) on ports $all_ports (pids $all_pids), $users accounts on PostgreSQL, Redis $MIRELO_TEST_REDIS"

# What Redis says of itself, as its administrator when the password is known (INFO is not for
# the nodes' ACL user): "cpu_seconds total_commands publish_calls eval_calls hset_calls set_calls".
redis_figures() {
  local host=${MIRELO_TEST_REDIS%:*} port=${MIRELO_TEST_REDIS##*:}
  REDISCLI_AUTH=${MIRELO_TEST_REDIS_ADMIN_PASSWORD:-} redis-cli --no-auth-warning -h "$host" -p "$port" INFO all 2>/dev/null |
    tr -d '\r' | awk -F'[:=,]' '
      /^used_cpu_sys:/ {cpu += $2} /^used_cpu_user:/ {cpu += $2}
      /^total_commands_processed:/ {total = $2}
      /^cmdstat_(publish|eval|evalsha|hset|set):/ {sub("cmdstat_", "", $1); n[$1] = $3}
      END {printf "%.2f %d %d %d %d %d\n", cpu, total, n["publish"], n["eval"] + n["evalsha"], n["hset"], n["set"]}'
}
# CPU seconds of a process so far (user + system).
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0; }
snapshot() { local out="" p; for p in "${pids[@]}"; do out+="$(cpu_of "$p") "; done; echo "$out$(redis_figures)"; }
# What the run between two snapshots cost: every node's CPU, Redis's CPU and commands.
report() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, " "); split(b, y, " ")
    printf "-- cost of the run: CPU s node-a %.2f, node-b %.2f, node-c %.2f, redis %.2f; redis commands %d (PUBLISH %d, EVAL %d, HSET %d, SET %d)\n",
      y[1]-x[1], y[2]-x[2], y[3]-x[3], y[4]-x[4], y[5]-x[5], y[6]-x[6], y[7]-x[7], y[8]-x[8], y[9]-x[9] }'
}
bench() {
  echo; echo "== mirelo-bench $*"
  local before; before=$(snapshot)
  "$bin/mirelo-bench" "$@" --host 127.0.0.1 || true
  report "$before" "$(snapshot)"
}
scenarios=" ${SCENARIOS:-relay presence failover} "
if [[ $scenarios == *" relay "* ]]; then
  for round in $(seq 1 "${RELAY_ROUNDS:-1}"); do
    bench relay --users 200 --rate "$rate" --duration 10 --port "${ports[0]}" --server-pid "${pids[0]}"
    bench relay --users 200 --rate "$rate" --duration 10 --ports "$all_ports" --server-pids "$all_pids"
  done
fi
if [[ $scenarios == *" login-a "* ]]; then
  # Every login on node a: what the node that takes the logins spends, and what the others spend
  # on the bus's news of them (they have no users of their own here).
  bench login --users "$users" --timeout 600 --port "${ports[0]}" --server-pid "${pids[0]}"
fi
if [[ $scenarios == *" login "* ]]; then
  bench login --users "$users" --timeout 600 --ports "$all_ports" --server-pids "$all_pids"
fi
if [[ $scenarios == *" presence "* ]]; then
  bench presence --users "$users" --changes 20 --batch 500 --timeout 600 --ports "$all_ports" --server-pids "$all_pids"
fi
if [[ $scenarios == *" presence-b "* ]]; then
  # The same with node b's pid first: the CPU per change of a node whose users only receive it.
  bench presence --users "$users" --changes 20 --batch 500 --timeout 600 --ports "$all_ports" \
    --server-pids "${pids[1]},${pids[0]},${pids[2]}"
fi
if [[ $scenarios == *" soak "* ]]; then
  # What node a keeps over a compressed working day, with residents on all three nodes.
  bench soak --users 200 --window 8 --cycles "${SOAK_CYCLES:-100000}" --sample 20 --duration 3600 --timeout 600 \
    --ports "$all_ports" --server-pids "$all_pids" --admin "$work/a"
fi
if [[ $scenarios == *" failover "* ]]; then
  bench failover --users "$users" --batch 500 --timeout 600 --ports "$all_ports" --server-pids "$all_pids"
fi
late=$(cat "$work"/[abc]/Logs/*.log 2>/dev/null | sed -n 's/.* \([0-9][0-9]*\) 条转发到其它节点的消息.*没有回执.*/\1/p' | awk '{s += $1} END {print s + 0}')
echo
echo "forwarded messages without a receipt in time (the nodes' logs): $late"
