#!/usr/bin/env bash
# The cost of TLS, in one run: relay at 10 000 messages/s and 2 000 simultaneous logins, each over
# the plain port and over the TLS port of the same server build, one after the other on the same
# machine; with BASE=PATH (an older mirelo-server) the plain runs are repeated on it first, for
# the plain path before and after. Prints each run's JSON line, then a summary.
#   bench/tls_vs_plain.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build}/bin
work=$(mktemp -d /tmp/mirelo-tls-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
out="$work/runs.jsonl"

run() {  # run LABEL ARGS...
  local label=$1; shift
  echo "== $label: mirelo-bench $*" >&2
  local json
  json=$("$bin/mirelo-bench" "$@" --json 2>>"$work/stderr.log") || true
  [ -n "$json" ] || json=null
  echo "{\"label\":\"$label\",\"run\":$json}" | tee -a "$out"
}

relay=(relay --users 200 --rate 10000 --duration 10)
login=(login --users 2000)
if [ -n "${BASE:-}" ]; then
  run "relay plain (before)" "${relay[@]}" --home "$work/r" --server "$BASE"
  run "login plain (before)" "${login[@]}" --home "$work/l" --server "$BASE"
fi
run "relay plain" "${relay[@]}" --home "$work/r" --server "$bin/mirelo-server"
run "relay TLS" "${relay[@]}" --tls --home "$work/r" --server "$bin/mirelo-server"
run "login plain" "${login[@]}" --home "$work/l" --server "$bin/mirelo-server"
run "login TLS" "${login[@]}" --tls --home "$work/l" --server "$bin/mirelo-server"

python3 - "$out" <<'PY'
import json, sys
print("\n%-22s %6s %11s %11s %9s %13s %11s %9s %5s" % (
    "run", "load", "cpu us/msg", "msg p99 ms", "server s", "last login s", "cpu ms/login", "peak MiB", "lost"))
for line in open(sys.argv[1]):
    rec = json.loads(line); r = rec["run"]
    if not r:
        print("%-22s (failed, see the log)" % rec["label"]); continue
    login = r.get("scenario") == "login"
    print("%-22s %6s %11s %11s %9s %13s %11s %9.1f %5s" % (
        rec["label"], (r.get("loadavg") or "-").split()[0],
        "-" if login else r.get("server_cpu_us_per_msg", "-"),
        "-" if login else r.get("latency_p99_ms", "-"),
        r.get("server_cpu_s", "-"),
        r.get("time_to_last_login_s", "-") if login else "-",
        "%.2f" % (1000.0 * r["server_cpu_s"] / r["users"]) if login and r.get("users") else "-",
        r.get("server_peak_rss_kib", 0) / 1024.0,
        r.get("failed_logins", "-") if login else r.get("lost", "-")))
PY
