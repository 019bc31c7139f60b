#!/usr/bin/env bash
# Fleet benchmark: N real agents, each in a private mount namespace of its own (its own
# /etc/tallyhaven, /var/lib/tallyhaven and /run), all started in the same second against one
# stand-in server on 127.0.0.1 (bench/fleet_server.py), through four phases: steady check-ins;
# a spell in which every result is refused with 503, so reports pile up in the outboxes; an
# outage in which every request is answered 503; then recovery. Prints the request rate per
# 10-second bin, the peak after recovery over the steady rate, the requests per agent during the
# outage and the private memory per agent. Needs root (mount namespaces). Stops what it started,
# by PID.
#
#   bash bench/fleet_bench.sh BUILD_DIR [N] [INTERVAL] [STEADY PILE OUTAGE RECOVERY]
#   (defaults: 100 agents, interval 30 s, phases 120 150 120 300 s)
set -euo pipefail
build="${1:?usage: fleet_bench.sh BUILD_DIR [N] [INTERVAL] [STEADY PILE OUTAGE RECOVERY]}"
n="${2:-100}"
interval="${3:-30}"
steady="${4:-120}"
pile="${5:-150}"
outage="${6:-120}"
recovery="${7:-300}"
agent="$(realpath "$build/norvane-agent")"
here="$(cd "$(dirname "$0")" && pwd)"
[ "$(id -u)" = 0 ] || { echo "fleet_bench: needs root (private mount namespaces)" >&2; exit 1; }
[ -d /etc/tallyhaven ] && [ -d /var/lib/tallyhaven ] || {
  echo "fleet_bench: /etc/tallyhaven and /var/lib/tallyhaven must exist as mount points" >&2
  exit 1
}

work="$(mktemp -d)"
pids=()
server_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 3
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/fleet_server.py" "$work/port" "$work/requests.log" "$steady" "$pile" "$outage" &
server_pid=$!
for ((w = 0; w < 500; w++)); do [ -s "$work/port" ] && break; sleep 0.01; done
port="$(cat "$work/port")"

# Stand-ins only: no package tool runs, and never the real shutdown.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/shutdown"
chmod 755 "$work/bin/shutdown"

for ((i = 1; i <= n; i++)); do
  a="$work/agent-$i"
  mkdir -p "$a/etc" "$a/var" "$a/run"
  id="$(printf '00000000-0000-4000-8000-%012d' "$i")"
  printf '{"server_url": "http://127.0.0.1:%s", "agent_id": "%s", "token": "t%s", "refresh_token": "r%s", "check_in_interval": %s}\n' \
    "$port" "$id" "$i" "$i" "$interval" >"$a/etc/config.json"
  chmod 600 "$a/etc/config.json"
done
# All started in the same second.
for ((i = 1; i <= n; i++)); do
  a="$work/agent-$i"
  PATH="$work/bin:/usr/bin:/bin" unshare -m --propagation private sh -c \
    'mount --bind "$1/etc" /etc/tallyhaven && mount --bind "$1/var" /var/lib/tallyhaven &&
     mount -t tmpfs -o size=1m tmpfs /run && exec "$2"' sh "$a" "$agent" \
    </dev/null >"$a/out" 2>"$a/err" &
  pids+=($!)
done

total=$((steady + pile + outage + recovery))
echo "fleet_bench: $n agents, interval ${interval}s, phases steady ${steady}s, results refused ${pile}s," \
  "outage ${outage}s, recovery ${recovery}s"
# Memory per agent, late in the steady phase.
sleep $((steady - 10))
mem_kib=0
for p in "${pids[@]}"; do
  # The agent is the process that unshare's shell became (same PID after exec).
  if [ -r "/proc/$p/smaps_rollup" ]; then
    kib=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' "/proc/$p/smaps_rollup")
    mem_kib=$((mem_kib + kib))
  fi
done
sleep $((total - steady + 10))
kept=0
for ((i = 1; i <= n; i++)); do
  kept=$((kept + $(ls "$work/agent-$i/var/outbox" 2>/dev/null | grep -c '\.json$' || true)))
done

python3 - "$work/requests.log" "$n" "$interval" "$steady" "$pile" "$outage" "$recovery" "$mem_kib" "$kept" <<'EOF'
import collections, sys
path = sys.argv[1]
n, interval = int(sys.argv[2]), float(sys.argv[3])
steady, pile, outage, recovery = (float(x) for x in sys.argv[4:8])
mem_kib, kept = int(sys.argv[8]), int(sys.argv[9])
rows = [line.split() for line in open(path)]
t = [float(r[0]) for r in rows]
bin_s = 10
bins = collections.Counter(int(x // bin_s) for x in t)
def rate(lo, hi):
    return sum(1 for x in t if lo <= x < hi) / (hi - lo)
steady_rate = rate(30, steady)  # after the first check-ins of the start
rec0 = steady + pile + outage
peak_bin = max((bins[b] for b in bins if b * bin_s >= rec0), default=0) / bin_s
outage_reqs = sum(1 for x in t if steady + pile <= x < rec0)
reports_rec = sum(1 for r in rows if float(r[0]) >= rec0 and r[2] == "logs")
print(f"requests: {len(rows)}; steady rate {steady_rate:.2f}/s ({steady_rate * interval / n:.2f} per agent and interval)")
print("rate per 10-s bin (requests/s), from the start:")
line = []
for b in range(0, int((steady + pile + outage + recovery) // bin_s) + 1):
    line.append(f"{bins[b] / bin_s:.1f}")
print(" ".join(line))
print(f"peak rate after recovery (10-s bins): {peak_bin:.2f}/s = {peak_bin / steady_rate:.2f} x steady")
for w in (interval, 60.0):
    best = max((rate(rec0 + s, rec0 + s + w) for s in range(0, max(0, int(recovery - w)) + 1, 5)), default=0)
    print(f"peak rate after recovery ({w:.0f}-s windows): {best:.2f}/s = {best / steady_rate:.2f} x steady")
print(f"requests per agent during the {outage:.0f}-s outage: {outage_reqs / n:.2f}"
      f" (at the steady cadence: {outage / interval * steady_rate * interval / n:.2f})")
print(f"kept reports delivered after recovery: {reports_rec}; still kept at the end: {kept}")
print(f"private memory per agent (steady): {mem_kib / n / 1024:.2f} MiB")
# How the fleet spreads over the interval: the check-ins of each interval-long window of the
# steady phase, in ten equal slots (a fleet in lockstep fills one; a spread one fills all).
checkins = [float(r[0]) for r in rows if r[2] == "commands"]
print("spread of the check-ins per interval window (busiest slot over the mean, empty slots of 10):")
out = []
for w in range(int(steady // interval)):
    slots = [0] * 10
    for x in checkins:
        if w * interval <= x < (w + 1) * interval:
            slots[min(9, int((x - w * interval) / interval * 10))] += 1
    total_w = sum(slots)
    if total_w:
        out.append(f"{w + 1}: {max(slots) / (total_w / 10):.1f}/{slots.count(0)}")
print("  ".join(out))
EOF
