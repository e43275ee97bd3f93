#!/usr/bin/env bash
# The transfer benchmark beside scp of the same file on loopback, in the same run: an sshd of its
# own on a port of its own (keys made for the run, everything under one temporary folder, stopped
# by its process id), then mirelo-transfer-bench over the peer path and the server relay. RUNS
# rounds, each: scp, then the bench once per client build (interleaved, so that all of them see
# the same load of the machine); at the end the median of every column.
#   bench/transfer_vs_scp.sh BUILD_DIR [MB] [RUNS]   (as root; installs openssh-server when missing)
#   CLIENTS="before=/path/mirelo-peerclient now=BUILD_DIR/bin/mirelo-peerclient" compares builds
#   of the client (the default is this build's alone).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mb=${2:-200}
runs=${3:-1}
clients=${CLIENTS:-now=$build/bin/mirelo-peerclient}
port=${SCP_PORT:-22922}
[ -x /usr/sbin/sshd ] || DEBIAN_FRONTEND=noninteractive apt-get install -y openssh-server >/dev/null
work=$(mktemp -d /tmp/mirelo-scp.XXXXXX)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
cat > "$work/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
StrictModes no
Subsystem sftp /usr/lib/openssh/sftp-server
CFG
/usr/sbin/sshd -D -f "$work/sshd_config" &
pid=$!
sleep 1
head -c $((mb * 1024 * 1024)) /dev/urandom > "$work/big.bin"
opts=(-P "$port" -i "$work/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
results=$work/results
: >"$results"
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }
for round in $(seq "$runs"); do
  echo "== round $round, load $(cut -d' ' -f1-3 /proc/loadavg)"
  start=$(date +%s.%N)
  scp "${opts[@]}" "$work/big.bin" "root@127.0.0.1:$work/copy.bin"
  end=$(date +%s.%N)
  cmp -s "$work/big.bin" "$work/copy.bin" && same="file identical" || same="FILE DIFFERS"
  secs=$(echo "$end - $start" | bc -l)
  printf 'scp    %8.2f s %8.2f MB/s  (%s, cipher %s)\n' "$secs" "$(echo "$mb * 1.048576 / $secs" | bc -l)" "$same" \
    "$(ssh -v "${opts[@]/-P/-p}" root@127.0.0.1 true 2>&1 | sed -n 's/.*kex: client->server cipher: \([^ ]*\).*/\1/p' | head -1)"
  echo "scp $secs" >>"$results"
  # What of scp's time is the connection (key exchange, login, the remote side starting).
  start=$(date +%s.%N)
  ssh "${opts[@]/-P/-p}" root@127.0.0.1 true
  end=$(date +%s.%N)
  printf 'ssh    %8.2f s (a connection running "true": the part of scp'"'"'s time that is not the file)\n' "$(echo "$end - $start" | bc -l)"
  echo "ssh-true $(echo "$end - $start" | bc -l)" >>"$results"
  rm -f "$work/copy.bin"
  for c in $clients; do
    label=${c%%=*}
    echo "-- client $label"
    MIRELO_PEERCLIENT_BIN=${c#*=} QT_QPA_PLATFORM=offscreen "$build/bin/mirelo-transfer-bench" "$mb" 2>&1 \
      | grep -v XDG_RUNTIME_DIR | tee "$work/out" || true
    awk -v l="$label" '/^(peer|relay) / {print l "-" $1, ($2 ~ /^[0-9.]+$/ ? $2 : "failed")}' "$work/out" >>"$results"
    awk -v l="$label" '/^(peer|relay) / {p=$1} /other users. chat round trip during it/ {
      for (i = 1; i <= NF; i++) if ($i == "p99") print l "-" p "-probe-p99", $(i+1)}' "$work/out" >>"$results"
  done
done
echo
echo "medians over $runs round(s) (seconds; probe: the other users' chat p99 in ms):"
for key in $(cut -d' ' -f1 "$results" | awk '!seen[$0]++'); do
  fails=$(awk -v k="$key" '$1 == k && $2 == "failed"' "$results" | wc -l)
  printf '  %-26s %8s%s\n' "$key" "$(awk -v k="$key" '$1 == k && $2 != "failed" {print $2}' "$results" | median)" \
    "$([ "$fails" -gt 0 ] && echo "   ($fails failed)")"
done
