#!/usr/bin/env bash
# Footprint of the real agent loop on this machine: private memory and threads when idle, CPU per
# check-in (the agent and its child processes), and private memory after a scan of 10,000 updates.
# Two agents run side by side in one run: "now" as built, and "previous" with malloc_trim made a
# no-op (LD_PRELOAD), the loop as it was before it gave freed heap back.
#   bash bench/host_footprint.sh BUILD_DIR      (BUILD_DIR holds norvane-agent)
#   bash bench/host_footprint.sh BUILD_DIR OTHER_BINARY
# The second form runs OTHER_BINARY as it is in place of "previous" (./dev portable-footprint:
# the Debian build beside the portable one) and prints the size of both binaries, stripped.
# Needs root, python3 and cc: each agent runs in a private mount namespace with temporary folders
# bound over /etc/tallyhaven and /var/lib/tallyhaven, so the machine's own files are never
# touched, against a small fake management server on 127.0.0.1. PATH holds stand-ins for apt and
# apt-get (a generated listing; nothing is installed) and links to the real host programs (df,
# hostname, ...); no other package tool is there. The server switches rapid polling on (a cycle
# every 5 s plus the random wait of 0 to 29 s), lets five check-ins pass idle, then orders a scan;
# a run takes two to three minutes. NORVANE_FOOTPRINT_UPDATES changes the number of packages.
set -euo pipefail
build="${1:?usage: host_footprint.sh BUILD_DIR}"
bin="$(cd "$build" && pwd)/norvane-agent"
other="${2:+$(realpath "$2")}"
n="${NORVANE_FOOTPRINT_UPDATES:-10000}"
if [ "$(id -u)" -ne 0 ]; then
  echo "host_footprint: needs root for a private mount namespace; skipped" >&2
  exit 0
fi
for tool in python3 cc unshare; do
  command -v "$tool" >/dev/null || { echo "host_footprint: $tool is missing" >&2; exit 1; }
done

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The stand-ins and the real host programs the readers run.
mkdir -p "$tmp/bin"
awk -v n="$n" 'BEGIN {
  print "Listing...";
  for (i = 0; i < n; i++)
    printf "libpkg%d/bookworm-security,bookworm-updates 1.2.%d-1+deb12u1 amd64 [upgradable from: 1.2.%d-1]\n", i, i, i
}' >"$tmp/listing"
printf '#!/bin/sh\n[ "$*" = "list --upgradable" ] && exec /bin/cat "%s"\nexit 1\n' "$tmp/listing" >"$tmp/bin/apt"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/apt-get"
chmod 755 "$tmp/bin/apt" "$tmp/bin/apt-get"
for tool in df hostname ip cat ps test lsblk lsb_release uptime; do
  if p="$(command -v "$tool")"; then ln -s "$p" "$tmp/bin/$tool"; fi
done

# The previous way: malloc_trim does nothing.
printf '#include <stddef.h>\nint malloc_trim(size_t pad) { (void)pad; return 0; }\n' >"$tmp/notrim.c"
cc -shared -fPIC -o "$tmp/notrim.so" "$tmp/notrim.c"

cat >"$tmp/server.py" <<'EOF'
import http.server, json, sys, threading, time
events = open(sys.argv[2], "a", buffering=1)
checkins = {}
lock = threading.Lock()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""
    def do_GET(self):
        self.read_body()
        agent = self.path.split("/")[4]
        with lock:
            checkins[agent] = checkins.get(agent, 0) + 1
            k = checkins[agent]
        events.write(f"{time.time():.3f} {agent} checkin {k}\n")
        commands = []
        if k == 1:
            commands = [{"id": f"hb-{agent}", "type": "enable_heartbeat", "params": {"duration_minutes": 30}}]
        elif k == 6:
            commands = [{"id": f"scan-{agent}", "type": "scan_updates", "params": {}}]
        self.answer({"commands": commands})
    def do_POST(self):
        body = self.read_body()
        agent, what = self.path.split("/")[4], self.path.split("/")[5]
        events.write(f"{time.time():.3f} {agent} {what} {len(body)}\n")
        self.answer({})
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
EOF
python3 "$tmp/server.py" "$tmp/port" "$tmp/events" &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port="$(cat "$tmp/port")"

mkdir -p /etc/tallyhaven /var/lib/tallyhaven  # the mount points (empty folders) must exist
start_agent() {  # NAME AGENT_ID PRELOAD
  local name="$1" id="$2" preload="$3"
  mkdir -p "$tmp/$name/etc" "$tmp/$name/var"
  cat >"$tmp/$name/etc/config.json" <<JSON
{"server_url": "http://127.0.0.1:$port", "agent_id": "$id", "token": "footprint-token",
 "refresh_token": "footprint-refresh", "check_in_interval": 30}
JSON
  chmod 600 "$tmp/$name/etc/config.json"
  unshare --mount --propagation private /bin/sh -ec '
    mount --bind "$1" /etc/tallyhaven
    mount --bind "$2" /var/lib/tallyhaven
    bin="$3"; preload="$4"; path="$5"
    exec /usr/bin/env -i PATH="$path" LD_PRELOAD="$preload" "$bin" 2>"$6"
  ' sh "$tmp/$name/etc" "$tmp/$name/var" "$bin" "$preload" "$tmp/bin" "$tmp/$name/log" &
  pids+=($!)
  echo $! >"$tmp/$name/pid"
}
start_agent now 11111111-1111-4111-8111-111111111111 ""
if [ -n "$other" ]; then
  bin="$other" start_agent previous 22222222-2222-4222-8222-222222222222 ""
else
  start_agent previous 22222222-2222-4222-8222-222222222222 "$tmp/notrim.so"
fi

# Waits until the server has seen EVENT (e.g. "checkin 3") from the agent COUNT times.
wait_for() {  # AGENT_ID EVENT [COUNT]
  for _ in $(seq 1200); do
    [ "$(grep -c " $1 $2" "$tmp/events" 2>/dev/null)" -ge "${3:-1}" ] && return 0
    sleep 0.2
  done
  echo "host_footprint: no '$2' from $1 within 4 minutes" >&2
  exit 1
}

kib() { awk -v k="$1:" '$1 == k {s += $2} END {print s + 0}' "/proc/$2/smaps_rollup"; }
snapshot() {  # NAME -> "private_kib rss_kib threads"
  local pid
  pid="$(cat "$tmp/$1/pid")"
  local private=$(( $(kib Private_Clean "$pid") + $(kib Private_Dirty "$pid") ))
  echo "$private $(kib Rss "$pid") $(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
}
# The agent's own CPU in nanoseconds (schedstat of every thread) and its reaped children's
# (cutime+cstime, in clock ticks).
cpu_ticks() {
  local pid
  pid="$(cat "$tmp/$1/pid")"
  echo "$(cat /proc/"$pid"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}') $(awk '{print $16 + $17}' "/proc/$pid/stat")"
}

declare -A idle scanned cpu_from cpu_to
declare -A ids=([now]=11111111-1111-4111-8111-111111111111 [previous]=22222222-2222-4222-8222-222222222222)
for name in now previous; do
  wait_for "${ids[$name]}" "checkin 2"
  sleep 1
  cpu_from[$name]="$(cpu_ticks "$name")"
done
for name in now previous; do
  wait_for "${ids[$name]}" "checkin 5"
  sleep 1
  cpu_to[$name]="$(cpu_ticks "$name")"
  idle[$name]="$(snapshot "$name")"
done
for name in now previous; do
  wait_for "${ids[$name]}" "updates"   # the scan's last report, after its log
  sleep 2
  scanned[$name]="$(snapshot "$name")"
done

hz="$(getconf CLK_TCK)"
echo "agent loop footprint, $n upgradable packages; load: $(uptime | sed 's/.*load average/load average/')"
printf '%-9s %12s %9s %8s %16s %16s %24s\n' way "idle private" "idle RSS" threads "CPU/check-in ms" "of it children" "private after scan"
for name in now previous; do
  read -r ip ir it <<<"${idle[$name]}"
  read -r sp _ _ <<<"${scanned[$name]}"
  read -r own0 kids0 <<<"${cpu_from[$name]}"
  read -r own1 kids1 <<<"${cpu_to[$name]}"
  kids=$(awk -v a="$(( kids1 - kids0 ))" -v hz="$hz" 'BEGIN {printf "%.1f", a * 1000 / hz / 3}')
  per=$(awk -v o="$(( own1 - own0 ))" -v k="$kids" 'BEGIN {printf "%.2f", o / 1e6 / 3 + k}')
  printf '%-9s %8s KiB %5s KiB %8s %16s %16s %12s KiB (%+d)\n' "$name" "$ip" "$ir" "$it" "$per" "$kids" "$sp" $(( sp - ip ))
done
echo "CPU per check-in: the mean of three idle rapid-polling cycles; the agent's own part to the nanosecond,"
echo "its children's in clock ticks of $(( 1000 / hz )) ms (bench/host_metrics_bench.cpp measures both finely)."
if [ -n "$other" ]; then
  for name in now previous; do
    b="$bin"
    [ "$name" = previous ] && b="$other"
    strip --strip-all -o "$tmp/stripped" "$b"
    echo "$name: $b, $(stat -c %s "$tmp/stripped") bytes stripped ($(stat -c %s "$b") as built)"
  done
else
  echo "previous: the same binary with malloc_trim made a no-op, as the loop was before it gave freed heap back."
fi
