#!/usr/bin/env bash
# The peer transport on small networks of our own: network namespaces joined by veth pairs, the
# server on a "WAN" bridge, clients on LANs behind NAT routers (nftables MASQUERADE). Cases:
#   lan        two clients on one LAN connect directly
#   nat        two clients behind two NATs (endpoint-independent mapping) punch through
#   symmetric  one NAT maps every destination to a random port: the server path, all delivered
#   udp-drop   UDP dropped in the middle of a conversation: back to the server, nothing lost
#   socks      one client through a SOCKS5 proxy (dante) with UDP association; its router forwards
#              no UDP of its LAN meanwhile (only dante's relay gets out) and dante's log must
#              show the association
#   two-nodes  the two NATs again, each client on another node of a cluster (two mirelo-server
#              nodes on one PostgreSQL and one Redis, started inside the server's namespace): the
#              hole punch crosses the nodes and ends on the peer path as on one node, and the
#              receiver got the sender's hole-punching packets from its own node's port
# and two file transfers between the NATs (a second table):
#   file-udp-drop  UDP dropped once blocks flow straight: the watchdog moves the transfer to the
#                  server path and it completes, the file identical
#   file-cut       UDP and TCP dropped: both sides fail the transfer after 15 s of silence
# Every address lives inside the namespaces made here; everything is removed again however the
# script ends. Prints a table of the path each case ended on and the time to a confirmed path.
#   scripts/netns-peer.sh BUILD_DIR      exit 0 all passed, 1 a case failed, 77 skipped
set -uo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
server_bin=$build/bin/mirelo-server
client_bin=$build/bin/mirelo-peerclient

skip() { echo "netns-peer: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v ip >/dev/null || skip "no iproute2"
command -v nft >/dev/null || skip "no nftables"
[ -x "$server_bin" ] && [ -x "$client_bin" ] || skip "build mirelo-server and mirelo-peerclient first"

tag=mp$$
W=$tag-wan S=$tag-srv N1=$tag-nat1 N2=$tag-nat2 A1=$tag-a1 A2=$tag-a2 B=$tag-b
work=$(mktemp -d /tmp/mirelo-netns.XXXXXX)
[ -n "${MIRELO_NETNS_ONLY:-}" ] && export QT_LOGGING_RULES="mirelo.peer.debug=true"
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  if [ -f "$work/danted.pid" ]; then kill "$(cat "$work/danted.pid")" 2>/dev/null; fi
  if [ -f "$work/services/env" ]; then nsenter --net=/run/netns/"$S" "$here/scripts/services.sh" stop "$work/services" >/dev/null 2>&1; fi
  for ns in "$A1" "$A2" "$B" "$N1" "$N2" "$S" "$W"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$W" 2>/dev/null || skip "ip netns is not available here"
# The routers forward: a root that may make namespaces but not set their sysctls (a chroot in a
# user namespace, as a brand-new root made to check the set-up can be) cannot hold these networks.
nsenter --net=/run/netns/"$W" sysctl -qw net.ipv4.ip_forward=1 2>/dev/null \
  || skip "a namespace's net.ipv4.ip_forward cannot be set here"
for ns in "$S" "$N1" "$N2" "$A1" "$A2" "$B"; do ip netns add "$ns" || exit 1; done
# Into a namespace with nsenter rather than "ip netns exec": the latter also remounts /sys, which
# fails where "/" is no mount point (a chroot, as in a brand-new root made to check the set-up),
# and nothing here needs it. Background processes are started with nsenter itself (not this
# function) so that $! is their own id, which the clean-up stops.
x() { local ns=$1; shift; nsenter --net=/run/netns/"$ns" "$@"; }
for ns in "$W" "$S" "$N1" "$N2" "$A1" "$A2" "$B"; do x "$ns" ip link set lo up; done

# veth NS1 IF1 NS2 IF2: a cable between two namespaces
veth() { ip link add name "$2" netns "$1" type veth peer name "$4" netns "$3" && x "$1" ip link set "$2" up && x "$3" ip link set "$4" up; }

set -e
# WAN: a bridge with the server and the two routers' outer sides
x "$W" ip link add br0 type bridge; x "$W" ip link set br0 up
veth "$W" p-srv "$S" eth0;  x "$W" ip link set p-srv master br0
veth "$W" p-n1 "$N1" wan0;  x "$W" ip link set p-n1 master br0
veth "$W" p-n2 "$N2" wan0;  x "$W" ip link set p-n2 master br0
x "$S" ip addr add 10.77.0.1/24 dev eth0
x "$N1" ip addr add 10.77.0.2/24 dev wan0
x "$N2" ip addr add 10.77.0.3/24 dev wan0
# LAN 1 (a bridge in router 1) with two clients; LAN 2 with one
x "$N1" ip link add br1 type bridge; x "$N1" ip link set br1 up
x "$N1" ip addr add 192.168.71.1/24 dev br1
veth "$N1" p-a1 "$A1" eth0; x "$N1" ip link set p-a1 master br1
veth "$N1" p-a2 "$A2" eth0; x "$N1" ip link set p-a2 master br1
x "$A1" ip addr add 192.168.71.2/24 dev eth0; x "$A1" ip route add default via 192.168.71.1
x "$A2" ip addr add 192.168.71.3/24 dev eth0; x "$A2" ip route add default via 192.168.71.1
veth "$N2" lan0 "$B" eth0
x "$N2" ip addr add 192.168.72.1/24 dev lan0
x "$B" ip addr add 192.168.72.2/24 dev eth0; x "$B" ip route add default via 192.168.72.1
for n in "$N1" "$N2"; do
  x "$n" sysctl -qw net.ipv4.ip_forward=1
  x "$n" nft add table ip nat
  x "$n" nft 'add chain ip nat post { type nat hook postrouting priority 100; }'
  x "$n" nft add rule ip nat post oifname wan0 masquerade
  x "$n" nft add table ip filter
  x "$n" nft 'add chain ip filter passing { type filter hook forward priority 0; }'
  # Like a home router, nothing unasked from outside reaches the router itself. This also keeps
  # an early hole-punching packet from leaving a connection-tracking entry that would make the
  # NAT give the client's later packets to that peer another port.
  x "$n" nft 'add chain ip filter inbound { type filter hook input priority 0; }'
  x "$n" nft add rule ip filter inbound iifname wan0 ct state new drop
done
set +e

# The server, with a seeded organisation
mkdir -p "$work/server"
printf '[DATABASE SERVER]\r\nDBType=4\r\n\r\n[SQLite]\r\nFileName=mirelo.db\r\n\r\n[ServerInfo]\r\nServerPort=9413\r\n' >"$work/server/Server.ini"
x "$S" "$server_bin" --dir "$work/server" init-db >/dev/null || exit 1
x "$S" "$server_bin" --dir "$work/server" seed-demo --users 14 >/dev/null || exit 1
nsenter --net=/run/netns/"$S" "$server_bin" --dir "$work/server" >"$work/server.log" 2>&1 &
pids+=($!)
up=0
for _ in $(seq 100); do
  if x "$A1" bash -c 'exec 3<>/dev/tcp/10.77.0.1/9413' 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
[ $up -eq 1 ] || { echo "netns-peer: the server does not answer through the NAT (MASQUERADE not working?)"; cat "$work/server.log"; exit 1; }

results=()
failed=0
# run_case NAME EXPECTED_PATH RECV_NS RECV_USER SEND_NS SEND_USER COUNT [extra sender args...]
# The receiver logs in first; the sender's first message starts the exchange. RECV_PORT and
# SEND_PORT name the server port each logs in to (default 9413).
run_case() {
  if [ -n "${MIRELO_NETNS_ONLY:-}" ] && [ "$1" != "$MIRELO_NETNS_ONLY" ]; then return; fi
  local name=$1 want=$2 rns=$3 ruser=$4 sns=$5 suser=$6 count=$7
  shift 7
  local rlog=$work/$name-recv.log slog=$work/$name-send.log
  nsenter --net=/run/netns/"$rns" "$client_bin" --host 10.77.0.1 --port "${RECV_PORT:-9413}" --user "$ruser" --expect "$count" --timeout-ms 120000 \
    ${RECV_ARGS:-} >"$rlog" 2>&1 &
  local rpid=$!
  pids+=($rpid)
  for _ in $(seq 100); do grep -q '^LOGGED_IN' "$rlog" && break; sleep 0.1; done
  local hook=${ON_PAUSE:-}
  nsenter --net=/run/netns/"$sns" "$client_bin" --host 10.77.0.1 --port "${SEND_PORT:-9413}" --user "$suser" --to "$ruser" --count "$count" \
    --timeout-ms 120000 "$@" >"$slog" 2>&1 &
  local spid=$!
  pids+=($spid)
  if [ -n "$hook" ]; then
    for _ in $(seq 1200); do grep -q '^PAUSE' "$slog" && break; kill -0 $spid 2>/dev/null || break; sleep 0.1; done
    eval "$hook"
  fi
  wait $spid; local src=$?
  for _ in $(seq 100); do kill -0 $rpid 2>/dev/null || break; sleep 0.1; done
  kill $rpid 2>/dev/null; wait $rpid 2>/dev/null
  local path confirm switched done_s done_r got
  path=$(grep -m1 '^PATH' "$slog" | awk '{print $2}')
  confirm=$(grep -m1 '^PATH peer' "$slog" | awk '{print $3}')
  switched=$(grep -m1 '^SWITCHED' "$slog" | awk '{print $3}')
  done_s=$(grep -m1 '^DONE' "$slog")
  done_r=$(grep -m1 '^DONE' "$rlog")
  got=$(grep '^GOT ' "$rlog" | sort -u | wc -l)
  local final
  final=$(echo "$done_s" | sed -n 's/.*path=\([a-z]*\).*/\1/p')
  local verdict=ok
  [ $src -eq 0 ] || verdict="FAIL(sender exit $src)"
  [ "$got" -eq "$count" ] || verdict="FAIL(received $got of $count)"
  echo "$done_r" | grep -q 'duplicates=0' || verdict="FAIL(duplicates: $done_r)"
  [ "$path" = "$want" ] || verdict="FAIL(path $path, wanted $want)"
  if [ -n "${WANT_FINAL:-}" ] && [ "$final" != "$WANT_FINAL" ]; then verdict="FAIL(ended on $final)"; fi
  # WANT_HELP=PORT: the receiver got a hole-punching packet (connect, probe request, connected)
  # from its own server port, forwarded there for the sender (the peer category's debug lines).
  if [ -n "${WANT_HELP:-}" ] && ! grep -Eq "got 3[245] from \"10\.77\.0\.1\" $WANT_HELP \(server\)" "$rlog"; then
    verdict="FAIL(no hole-punching packet came from port $WANT_HELP)"
  fi
  results+=("$(printf '| %-10s | %-6s | %-6s | %9s | %11s | %5s | %s |' "$name" "${path:-?}" "${final:-?}" "${confirm:--}" "${switched:--}" "$got/$count" "$verdict")")
  if [ "$verdict" != ok ]; then
    failed=1
    echo "---- $name: sender"; grep -v '^GOT' "$slog" | head -60; echo "---- $name: receiver"; grep -v '^GOT' "$rlog" | head -60
  fi
}

# 1. one LAN
run_case lan peer "$A1" user1 "$A2" user2 50
# 2. two NATs, endpoint-independent (Linux MASQUERADE keeps the source port)
run_case nat peer "$A1" user3 "$B" user4 50
# 3. a symmetric NAT: every new destination gets a random port
x "$N2" nft flush chain ip nat post
x "$N2" nft add rule ip nat post oifname wan0 masquerade fully-random
run_case symmetric server "$A1" user5 "$B" user6 50
x "$N2" nft flush chain ip nat post
x "$N2" nft add rule ip nat post oifname wan0 masquerade
# 4. UDP dropped by router 1 after the first 20 messages (the real 5 s MsgTimer)
ON_PAUSE="x $N1 nft add rule ip filter passing meta l4proto udp drop" WANT_FINAL=server \
  run_case udp-drop peer "$A1" user7 "$B" user8 40 --pause-after 20 --pause-ms 1000 --gap-ms 50
x "$N1" nft flush chain ip filter passing
# 5. SOCKS5 with UDP association: dante on router 1, the client on LAN 1 uses it for TCP and UDP
cat >"$work/danted.conf" <<CONF
logoutput: $work/danted.log
internal: 192.168.71.1 port = 1080
external: wan0
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass {
  from: 0.0.0.0/0 to: 0.0.0.0/0
  command: connect udpassociate udpreply
  log: connect
}
CONF
chmod 755 "$work"
x "$N1" /usr/sbin/danted -f "$work/danted.conf" -p "$work/danted.pid" -D 2>>"$work/danted-start.log"
for _ in $(seq 100); do x "$A1" bash -c 'exec 3<>/dev/tcp/192.168.71.1/1080' 2>/dev/null && break; sleep 0.1; done
# UDP from LAN 1 is not forwarded during the case: a peer path can only be dante's relay (which
# sends from router 1 itself), never the client's own UDP going around the proxy.
x "$N1" nft add rule ip filter passing ip saddr 192.168.71.0/24 meta l4proto udp drop
RECV_ARGS="--socks 192.168.71.1:1080" run_case socks peer "$A1" user9 "$B" user10 50
x "$N1" nft flush chain ip filter passing
if { [ -z "${MIRELO_NETNS_ONLY:-}" ] || [ "$MIRELO_NETNS_ONLY" = socks ]; } && ! grep -q 'udpassociate' "$work/danted.log"; then
  echo "---- socks: dante's log shows no UDP association"; cat "$work/danted.log"
  results+=("$(printf '| %-10s | %-6s | %-6s | %9s | %11s | %5s | %s |' socks - - - - - "FAIL(no UDP association in dante's log)")")
  failed=1
fi

# 6. Two nodes of a cluster: PostgreSQL and Redis inside the server's namespace, node-a on port
# 9433 and node-b on 9443 (on one address, so each NAT sees two distinct servers: a packet from
# the other node's port is refused by the router like any unasked one). The receiver behind NAT 1
# logs in to node-a, the sender behind NAT 2 to node-b.
start_two_nodes() {
  chmod 755 "$work"
  MIRELO_SERVICES="pg redis" nsenter --net=/run/netns/"$S" "$here/scripts/services.sh" start "$work/services" \
    >"$work/services.log" 2>&1 || { cat "$work/services.log"; return 1; }
  local MIRELO_TEST_PG MIRELO_TEST_REDIS MIRELO_TEST_REDIS_USER MIRELO_TEST_REDIS_PASSWORD
  eval "$(grep -E '^export MIRELO_TEST_(PG|REDIS|REDIS_USER|REDIS_PASSWORD)=' "$work/services/env" | sed 's/^export //')"
  x "$S" psql "$MIRELO_TEST_PG dbname=postgres" -qc "CREATE DATABASE mirelo_netns ENCODING 'UTF8' TEMPLATE template0" || return 1
  local pg_port n port
  pg_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$MIRELO_TEST_PG")
  for n in a b; do
    port=$([ $n = a ] && echo 9433 || echo 9443)
    mkdir -p "$work/node-$n"
    printf '[DATABASE SERVER]\r\nDBType=5\r\n[PostgreSQL]\r\nServerName=127.0.0.1\r\nPort=%s\r\nDataBase=mirelo_netns\r\nUserName=postgres\r\n[ServerInfo]\r\nServerPort=%s\r\n[UserInfo]\r\nServerFtp=关\r\n[Cluster]\r\nRedis=%s\r\nRedisUser=%s\r\nRedisPassword=%s\r\nNodeName=node-%s\r\n' \
      "$pg_port" "$port" "$MIRELO_TEST_REDIS" "$MIRELO_TEST_REDIS_USER" "$MIRELO_TEST_REDIS_PASSWORD" "$n" >"$work/node-$n/Server.ini"
  done
  x "$S" "$server_bin" --dir "$work/node-a" init-db >/dev/null || return 1
  x "$S" "$server_bin" --dir "$work/node-a" seed-demo --users 4 >/dev/null || return 1
  for n in a b; do
    nsenter --net=/run/netns/"$S" "$server_bin" --dir "$work/node-$n" >"$work/node-$n.log" 2>&1 &
    pids+=($!)
  done
  local joined=0
  for _ in $(seq 200); do
    if grep -qs '集群节点' "$work"/node-a/Logs/*.log && grep -qs '集群节点' "$work"/node-b/Logs/*.log \
      && x "$A1" bash -c 'exec 3<>/dev/tcp/10.77.0.1/9433' 2>/dev/null && x "$B" bash -c 'exec 3<>/dev/tcp/10.77.0.1/9443' 2>/dev/null; then
      joined=1
      break
    fi
    sleep 0.1
  done
  [ $joined -eq 1 ] || { echo "netns-peer: the two nodes did not come up"; cat "$work"/node-*.log "$work"/node-*/Logs/*.log; return 1; }
  sleep 0.5  # both have read each other on the bus
}
if [ -z "${MIRELO_NETNS_ONLY:-}" ] || [ "$MIRELO_NETNS_ONLY" = two-nodes ]; then
  if start_two_nodes; then
    # The sender's packets for the receiver go to node-b; the receiver gets them from node-a.
    QT_LOGGING_RULES="mirelo.peer.debug=true" RECV_PORT=9433 SEND_PORT=9443 WANT_HELP=9433 \
      run_case two-nodes peer "$A1" user1 "$B" user2 50
  else
    results+=("$(printf '| %-10s | %-6s | %-6s | %9s | %11s | %5s | %s |' two-nodes - - - - - "FAIL(the cluster did not start)")")
    failed=1
  fi
fi

# run_transfer NAME WANT RECV_NS RECV_USER SEND_NS SEND_USER RULE: one file from SEND_USER to
# RECV_USER; once the receiver holds blocks that came straight from the peer (its "PAUSE"), RULE is
# added to router 1's forward chain. WANT: "complete" (identical file, some blocks by the server)
# or "fail" (both sides end the transfer as failed after at least 15 s without progress).
tresults=()
run_transfer() {
  if [ -n "${MIRELO_NETNS_ONLY:-}" ] && [ "$1" != "$MIRELO_NETNS_ONLY" ]; then return; fi
  local name=$1 want=$2 rns=$3 ruser=$4 sns=$5 suser=$6 rule=$7
  local rlog=$work/$name-recv.log slog=$work/$name-send.log dir=$work/$name-in
  mkdir -p "$dir"
  [ -f "$work/file.bin" ] || head -c $((48 * 1024 * 1024)) /dev/urandom >"$work/file.bin"
  nsenter --net=/run/netns/"$rns" "$client_bin" --host 10.77.0.1 --port 9413 --user "$ruser" --receive "$dir" \
    --pause-at-blocks 1000 --timeout-ms 180000 >"$rlog" 2>&1 &
  local rpid=$!
  pids+=($rpid)
  for _ in $(seq 100); do grep -q '^LOGGED_IN' "$rlog" && break; sleep 0.1; done
  nsenter --net=/run/netns/"$sns" "$client_bin" --host 10.77.0.1 --port 9413 --user "$suser" --to "$ruser" \
    --send "$work/file.bin" --timeout-ms 180000 >"$slog" 2>&1 &
  local spid=$!
  pids+=($spid)
  local cut=0
  for _ in $(seq 3000); do
    if grep -q '^PAUSE' "$rlog"; then x "$N1" nft add rule ip filter passing $rule; cut=1; break; fi
    kill -0 $rpid 2>/dev/null || break
    sleep 0.02
  done
  wait $spid; local src=$?
  wait $rpid; local rrc=$?
  x "$N1" nft flush chain ip filter passing
  local first last bypeer byserver verdict=ok
  first=$(grep -m1 '^PROGRESS' "$slog" | sed -n 's/.*path=\([a-z]*\).*/\1/p')
  last=$(grep '^PROGRESS' "$slog" | tail -1 | sed -n 's/.*path=\([a-z]*\).*/\1/p')
  local rend send
  rend=$(grep -m1 -E '^(COMPLETED|ENDED)' "$rlog")
  send=$(grep -m1 -E '^(COMPLETED|ENDED)' "$slog")
  bypeer=$(echo "$rend" | sed -n 's/.*by_peer=\([0-9]*\).*/\1/p')
  byserver=$(echo "$rend" | sed -n 's/.*by_server=\([0-9]*\).*/\1/p')
  local silent_r silent_s
  silent_r=$(echo "$rend" | sed -n 's/.*silent_ms=\([0-9]*\).*/\1/p')
  silent_s=$(echo "$send" | sed -n 's/.*silent_ms=\([0-9]*\).*/\1/p')
  [ $cut -eq 1 ] || verdict="FAIL(no block came straight from the peer before the end)"
  if [ "$verdict" = ok ] && [ "$want" = complete ]; then
    local md5
    md5=$(md5sum "$work/file.bin" | cut -d' ' -f1)
    [ $src -eq 0 ] && [ $rrc -eq 0 ] || verdict="FAIL(exit sender $src receiver $rrc)"
    echo "$rend" | grep -q "md5=$md5" || verdict="FAIL(file differs or incomplete)"
    [ "${byserver:-0}" -gt 0 ] || verdict="FAIL(no block by the server)"
    [ "$last" = server ] || verdict="FAIL(sender ended on path $last)"
  elif [ "$verdict" = ok ]; then
    for side in "$rend" "$send"; do
      echo "$side" | grep -q '^ENDED failed' || verdict="FAIL(not failed: $side)"
      echo "$side" | grep -q '传输失败' || verdict="FAIL(no failure line: $side)"
    done
    # The watchdog gives up after three of its 5 s intervals of silence (progress is refreshed
    # every 250 ms, so the last one may be that much before the silence began).
    [ "${silent_r:-0}" -ge 14700 ] && [ "${silent_s:-0}" -ge 14700 ] || verdict="FAIL(failed early: ${silent_r:-?} / ${silent_s:-?} ms)"
  fi
  tresults+=("$(printf '| %-13s | %-5s | %-6s | %7s | %9s | %9s | %s |' "$name" "${first:-?}" "${last:-?}" "${bypeer:--}" "${byserver:--}" \
    "${silent_s:--}/${silent_r:--}" "$verdict")")
  if [ "$verdict" != ok ]; then
    failed=1
    echo "---- $name: sender"; grep -v '^PROGRESS' "$slog" | head -40; echo "---- $name: receiver"; grep -v '^PROGRESS' "$rlog" | head -40
  fi
  rm -rf "$dir"
}

run_transfer file-udp-drop complete "$A1" user11 "$B" user12 "meta l4proto udp drop"
run_transfer file-cut fail "$A1" user13 "$B" user14 "drop"

echo
echo "| case       | path   | ended  | confirm ms | switch ms  | got   | result |"
echo "|------------|--------|--------|-----------|-------------|-------|--------|"
for r in "${results[@]}"; do echo "$r"; done
if [ ${#tresults[@]} -gt 0 ]; then
  echo
  echo "| transfer      | first | ended  | by peer | by server | silent ms (send/recv) | result |"
  echo "|---------------|-------|--------|---------|-----------|-----------------------|--------|"
  for r in "${tresults[@]}"; do echo "$r"; done
fi
exit $failed
