# Shared by the scripts that start a test component on loopback (pop3.sh, proxies.sh, slapd.sh,
# services.sh): sourced, never run.

# wait_port PORT [SECONDS]: waits (15 s by default) for a listener on 127.0.0.1:PORT.
wait_port() {
  local tenths=$(( ${2:-15} * 10 ))
  for _ in $(seq "$tenths"); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# stop_pidfile FILE: stops the process FILE names (TERM, then KILL after 5 s) and removes FILE.
stop_pidfile() {
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(tr -dc 0-9 <"$f")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

# secret: a random password of 24 hex digits.
secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
