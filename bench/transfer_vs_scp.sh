#!/usr/bin/env bash
# The transfer benchmark beside scp of the same file on loopback, in the same run: an sshd of its
# own on a port of its own (keys made for the run, everything under one temporary folder, stopped
# by its process id), then mirelo-transfer-bench over the peer path and the server relay.
#   bench/transfer_vs_scp.sh BUILD_DIR [MB]      (as root; installs openssh-server when missing)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mb=${2:-200}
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
start=$(date +%s.%N)
scp "${opts[@]}" "$work/big.bin" "root@127.0.0.1:$work/copy.bin"
end=$(date +%s.%N)
cmp -s "$work/big.bin" "$work/copy.bin" && same="file identical" || same="FILE DIFFERS"
secs=$(echo "$end - $start" | bc -l)
printf 'scp    %8.2f s %8.2f MB/s  (%s, cipher %s)\n' "$secs" "$(echo "$mb * 1.048576 / $secs" | bc -l)" "$same" \
  "$(ssh "${opts[@]/-P/-p}" root@127.0.0.1 true -v 2>&1 | sed -n 's/.*kex: client->server cipher: \([^ ]*\).*/\1/p' | head -1)"
rm -f "$work/copy.bin"
QT_QPA_PLATFORM=offscreen "$build/bin/mirelo-transfer-bench" "$mb" 2>&1 | grep -v XDG_RUNTIME_DIR
