#!/usr/bin/env bash
# Loopback throughput of our FTP service beside Debian's vsftpd, measured in the same run:
# a file (1 GiB by default) downloaded and uploaded with curl, the median of several runs.
#
#   sudo server/ftp/bench/ftp_vs_vsftpd.sh [--bin DIR] [--size-mib N] [--runs N]
#
# Needs root (vsftpd starts as root and drops its rights). Both servers listen on 127.0.0.1 on
# ports of their own, are started here and stopped by their process ids; nothing else is touched.
# vsftpd serves the same data as an anonymous FTP area (its user "ftp"), so no system account
# has to be created for it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
bin=""
size_mib=1024
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--bin DIR] [--size-mib N] [--runs N]" >&2; exit 2 ;;
  esac
done
if [ -z "$bin" ]; then
  for d in "$repo/build/bin" "$repo"/build-*/bin; do
    [ -x "$d/mirelo-ftpd" ] && { bin=$d; break; }
  done
fi
[ -x "$bin/mirelo-ftpd" ] || { echo "mirelo-ftpd not found; build it or pass --bin" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (vsftpd needs it)" >&2; exit 1; }
"$repo/scripts/deps.sh" bench
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/mirelo-ftp-bench-XXXXXX)
ours_pid=""
vs_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$vs_pid" ] && kill "$vs_pid" 2>/dev/null && wait "$vs_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), kernel $(uname -r)"
echo "file: ${size_mib} MiB, runs: $runs, client: $(curl --version | head -1 | cut -d' ' -f1-2)"

# The payload, shared by both servers through a hard link (one copy on disk, one in page cache).
mkdir -p "$work/ours" "$work/vs/pub"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/payload.bin"
ln "$work/payload.bin" "$work/ours/payload.bin"
ln "$work/payload.bin" "$work/vs/payload.bin"
chmod 755 "$work" "$work/vs"
chmod 644 "$work/payload.bin"
chown ftp:ftp "$work/vs/pub"

# ours
ours_port=$(free_port)
MIRELO_FTP_PASSWORD=benchpw "$bin/mirelo-ftpd" --home "$work/ours" --user bench \
  --port "$ours_port" --bind 127.0.0.1 > "$work/ours.out" 2> "$work/ours.log" &
ours_pid=$!

# vsftpd
vs_port=$(free_port)
mkdir -p /var/run/vsftpd/empty
cat > "$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vs_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/vs
write_enable=YES
anon_upload_enable=YES
anon_umask=022
local_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
secure_chroot_dir=/var/run/vsftpd/empty
EOF
/usr/sbin/vsftpd "$work/vsftpd.conf" > "$work/vs.log" 2>&1 &
vs_pid=$!

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 2 "$1" && return 0
    sleep 0.1
  done
  echo "server at $1 did not come up" >&2
  return 1
}
ours_url="ftp://bench:benchpw@127.0.0.1:$ours_port"
vs_url="ftp://anonymous:x@127.0.0.1:$vs_port"
wait_port "$ours_url/"
wait_port "$vs_url/"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mbps() { awk -v b="$1" 'BEGIN {printf "%.0f", b / 1e6}'; }

# The two servers take turns inside every run, so that load from elsewhere on the machine falls
# on both alike.
od=(); ou=(); vd=(); vu=()
for i in $(seq "$runs"); do
  od+=("$(curl -s -o /dev/null -w '%{speed_download}' "$ours_url/payload.bin")")
  vd+=("$(curl -s -o /dev/null -w '%{speed_download}' "$vs_url/payload.bin")")
  ou+=("$(curl -s -T "$work/payload.bin" -w '%{speed_upload}' "$ours_url/up$i.bin")")
  vu+=("$(curl -s -T "$work/payload.bin" -w '%{speed_upload}' "$vs_url/pub/up$i.bin")")
  rm -f "$work/ours/up$i.bin" "$work/vs/pub/up$i.bin"
done

row() {  # name, then the download speeds, "--", the upload speeds (bytes/s)
  local name=$1; shift
  local down=() up=() side=down
  for x in "$@"; do
    if [ "$x" = "--" ]; then side=up; continue; fi
    if [ $side = down ]; then down+=("$x"); else up+=("$x"); fi
  done
  local d u
  d=$(printf '%s\n' "${down[@]}" | median)
  u=$(printf '%s\n' "${up[@]}" | median)
  printf '| %-18s | %10s | %10s |   runs down: %s; up: %s\n' "$name" "$(mbps "$d")" "$(mbps "$u")" \
    "$(for x in "${down[@]}"; do printf '%s ' "$(mbps "$x")"; done)" \
    "$(for x in "${up[@]}"; do printf '%s ' "$(mbps "$x")"; done)"
}

echo
echo "| server             | down MB/s  | up MB/s    |"
echo "|--------------------|------------|------------|"
row "mirelo-ftpd" "${od[@]}" -- "${ou[@]}"
row "vsftpd $(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null)" "${vd[@]}" -- "${vu[@]}"

# Memory of our service after the transfers (peak and current resident size).
echo
grep -E '^(VmHWM|VmRSS)' "/proc/$ours_pid/status" | sed 's/^/mirelo-ftpd /'

# A flood of junk lines on one control connection: memory must stay where it was.
python3 - "$ours_port" <<'EOF'
import socket, sys, threading
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
s.recv(100)
n = 200000
def reader():
    got, buf = 0, b""
    while got < n:
        data = s.recv(65536)
        if not data: break
        buf += data
        got += buf.count(b"\r\n"); buf = buf[buf.rfind(b"\r\n") + 2:]
threading.Thread(target=reader).start()
chunk = b"JUNK some junk line\r\n" * 1000
for _ in range(n // 1000): s.sendall(chunk)
s.sendall(b"QUIT\r\n")
EOF
grep -E '^(VmHWM|VmRSS)' "/proc/$ours_pid/status" | sed 's/^/mirelo-ftpd after 200000 junk lines: /'
