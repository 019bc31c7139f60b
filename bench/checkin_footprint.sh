#!/usr/bin/env bash
# What the agent loop costs the host, side by side in one run with the two usual collectors of the
# same facts (memory, file systems, uptime): collectd (memory, df and uptime plugins, written to
# CSV files, every second) and node_exporter (the meminfo, filesystem, stat and time collectors,
# scraped once a second on 127.0.0.1). Printed, each with the load average:
#   - CPU of one quiet check-in, children included (the agent's every thread over a window of
#     check-ins, perf's task-clock, else /proc/PID/stat; the children's from cutime and cstime),
#     beside collectd's CPU per interval and node_exporter's per scrape, and the ratios;
#   - programs started and fsync/fdatasync calls per quiet check-in (a second agent under strace);
#   - private memory of the idle agent, and at the pause after an answer of 180,000 commands (a
#     third agent), beside the idle private memory of collectd and node_exporter;
#   - TCP connections and full TLS handshakes the agents made with the HTTPS (keep-alive) server.
# With NORVANE_FOOTPRINT_INTERVAL=300 a fourth agent checks in at that interval (no rapid polling)
# three times, and the connections and handshakes of those three check-ins are printed: about 11
# minutes more.
#   sudo bash bench/checkin_footprint.sh BUILD_DIR      (BUILD_DIR holds norvane-agent)
# Needs root (each agent runs in a private mount namespace with temporary folders bound over
# /etc/tallyhaven and /var/lib/tallyhaven: the machine's own are never touched), python3, openssl,
# strace, and the Debian packages collectd-core and prometheus-node-exporter (deps/optional/
# footprint.txt). Install those without starting their services: with an /usr/sbin/policy-rc.d
# that exits 101 (this machine has one) or `RUNLEVEL=1`, e.g.
#   printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d
#   apt-get install -y --no-install-recommends collectd-core prometheus-node-exporter
# This script starts its own collectd and node_exporter in the foreground with private settings
# (node_exporter on 127.0.0.1 only), and ends them, the agents and the server by their PIDs.
set -euo pipefail
build="${1:?usage: checkin_footprint.sh BUILD_DIR}"
bin="$(cd "$build" && pwd)/norvane-agent"
long_interval="${NORVANE_FOOTPRINT_INTERVAL:-}"
if [ "$(id -u)" -ne 0 ]; then
  echo "checkin_footprint: needs root for a private mount namespace; skipped" >&2
  exit 0
fi
for tool in python3 openssl strace unshare collectd prometheus-node-exporter; do
  command -v "$tool" >/dev/null || { echo "checkin_footprint: $tool is missing" >&2; exit 1; }
done

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

cat >"$tmp/server.py" <<'EOF'
import http.server, json, socketserver, ssl, sys, threading, time
events = open(sys.argv[2], "a", buffering=1)
checkins, lock = {}, threading.Lock()
BIG = 180000
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def setup(self):
        super().setup()
        events.write(f"{time.time():.3f} - connection {int(self.request.session_reused)}\n")
    def answer(self, data):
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
            checkins[agent] = k = checkins.get(agent, 0) + 1
        events.write(f"{time.time():.3f} {agent} checkin {k} {self.client_address[1]}\n")
        commands = []
        if k == 1 and not agent.startswith("4"):
            commands = [{"id": f"hb-{agent}", "type": "enable_heartbeat", "params": {"duration_minutes": 60}}]
        if k == 3 and agent.startswith("3"):
            body = b'{"commands":[' + b",".join(
                b'{"id":"c%d","type":"collect_specs","params":{"note":"%s"}}' % (i, b"x" * 200) for i in range(BIG)) + b"]}"
            return self.answer(body)
        self.answer(json.dumps({"commands": commands}).encode())
    def do_POST(self):
        body = self.read_body()
        agent, what = self.path.split("/")[4], self.path.split("/")[5]
        events.write(f"{time.time():.3f} {agent} {what} {len(body)}\n")
        self.answer(b"{}")
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
server = Server(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
EOF
python3 "$tmp/server.py" "$tmp/port" "$tmp/events" "$tmp/cert.pem" "$tmp/key.pem" &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port="$(cat "$tmp/port")"

# PATH: stand-ins that record every program the agents start, then run the real one.
mkdir -p "$tmp/bin"
for tool in df hostname ip cat ps test lsblk lsb_release uptime needs-restarting apt apt-get dnf docker; do
  real="$(command -v "$tool" || true)"
  printf '#!/bin/sh\necho "$(date +%%s.%%N) %s $*" >>"%s/programs"\n%s\n' "$tool" "$tmp" \
    "$([ -n "$real" ] && echo "exec $real \"\$@\"" || echo "exit 127")" >"$tmp/bin/$tool"
  chmod 755 "$tmp/bin/$tool"
done

mkdir -p /etc/tallyhaven /var/lib/tallyhaven  # the mount points (empty folders) must exist
start_agent() {  # NAME AGENT_ID INTERVAL [WRAPPER...]
  local name="$1" id="$2" interval="$3"
  shift 3
  mkdir -p "$tmp/$name/etc" "$tmp/$name/var"
  cat >"$tmp/$name/etc/config.json" <<JSON
{"server_url": "https://127.0.0.1:$port", "agent_id": "$id", "token": "footprint-token",
 "refresh_token": "footprint-refresh", "check_in_interval": $interval,
 "tls": {"ca_file": "$tmp/cert.pem"}}
JSON
  chmod 600 "$tmp/$name/etc/config.json"
  unshare --mount --propagation private /bin/sh -ec '
    mount --bind "$1" /etc/tallyhaven
    mount --bind "$2" /var/lib/tallyhaven
    bin="$3"; path="$4"; log="$5"; shift 5
    exec /usr/bin/env -i PATH="$path" "$@" "$bin" 2>"$log"
  ' sh "$tmp/$name/etc" "$tmp/$name/var" "$bin" "$tmp/bin" "$tmp/$name/log" "$@" &
  pids+=($!)
  echo $! >"$tmp/$name/pid"
}
# The process that runs the agent binary (under strace, the traced child).
agent_pid() {
  local pid
  pid="$(cat "$tmp/$1/pid")"
  for _ in $(seq 50); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$bin" ]; then echo "$pid"; return; fi
    local child
    child="$(cat "/proc/$pid/task/$pid/children" 2>/dev/null | awk '{print $1}')"
    [ -n "$child" ] && pid="$child"
    sleep 0.1
  done
  echo "$pid"
}
quiet=11111111-1111-4111-8111-111111111111
traced=22222222-2222-4222-8222-222222222222
big=33333333-3333-4333-8333-333333333333
slow=44444444-4444-4444-8444-444444444444
start_agent quiet "$quiet" 30
start_agent traced "$traced" 30 "$(command -v strace)" -f -qq -ttt -e trace=fsync,fdatasync,execve,vfork,clone3 -o "$tmp/strace"
start_agent big "$big" 30
[ -n "$long_interval" ] && start_agent slow "$slow" "$long_interval"

# collectd and node_exporter with private settings, in the foreground.
mkdir -p "$tmp/collectd"
cat >"$tmp/collectd.conf" <<EOF
Interval 1
BaseDir "$tmp/collectd"
PIDFile "$tmp/collectd/pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin memory
LoadPlugin df
LoadPlugin uptime
LoadPlugin csv
<Plugin csv>
  DataDir "$tmp/collectd/csv"
</Plugin>
EOF
collectd -f -C "$tmp/collectd.conf" >"$tmp/collectd.log" 2>&1 &
pids+=($!)
collectd_pid=$!
ne_port=$((20000 + RANDOM % 20000))
prometheus-node-exporter --web.listen-address="127.0.0.1:$ne_port" --collector.disable-defaults \
  --collector.meminfo --collector.filesystem --collector.stat --collector.time >"$tmp/ne.log" 2>&1 &
pids+=($!)
ne_pid=$!
# A scraper once a second, counting its scrapes.
python3 - "$ne_port" "$tmp/scrapes" <<'EOF' &
import sys, time, urllib.request
n = 0
while True:
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=5).read()
        n += 1
        open(sys.argv[2], "w").write(str(n))
    except Exception:
        pass
    time.sleep(1)
EOF
pids+=($!)

count() { grep -c " $1 $2" "$tmp/events" 2>/dev/null || true; }
wait_for() {  # AGENT_ID EVENT COUNT
  for _ in $(seq 3000); do
    [ "$(count "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.2
  done
  echo "checkin_footprint: no $3 '$2' from $1 within 10 minutes" >&2
  exit 1
}
schedstat_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
children_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
kib() { awk -v k="$1:" '$1 == k {s += $2} END {print s + 0}' "/proc/$2/smaps_rollup"; }
private_kib() { echo $(( $(kib Private_Clean "$1") + $(kib Private_Dirty "$1") )); }
hz="$(getconf CLK_TCK)"

# ---- the quiet window: check-ins 3 to 9 of the quiet agent (rapid polling, nothing ordered).
wait_for "$quiet" checkin 3
qpid="$(agent_pid quiet)"
perf_out="$tmp/perf"
have_perf=0
if perf stat -e task-clock -x, -p "$qpid" -o "$perf_out" sleep 0.1 2>/dev/null; then have_perf=1; fi
if ((have_perf)); then
  perf stat -e task-clock -x, -p "$qpid" -o "$perf_out" &
  perf_pid=$!
  pids+=($perf_pid)
fi
q0_ticks="$(awk '{print $14 + $15}' "/proc/$qpid/stat")"
q0_kids="$(children_ticks "$qpid")"
c0="$(schedstat_ns "$collectd_pid")"
n0="$(schedstat_ns "$ne_pid")"
s0="$(cat "$tmp/scrapes" 2>/dev/null || echo 0)"
t0="$(date +%s.%N)"
wait_for "$quiet" checkin 9
t1="$(date +%s.%N)"
if ((have_perf)); then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; fi
q1_ticks="$(awk '{print $14 + $15}' "/proc/$qpid/stat")"
q1_kids="$(children_ticks "$qpid")"
c1="$(schedstat_ns "$collectd_pid")"
n1="$(schedstat_ns "$ne_pid")"
s1="$(cat "$tmp/scrapes" 2>/dev/null || echo 0)"
if ((have_perf)); then
  own_ms="$(awk -F, '$3 == "task-clock" || $4 ~ /task-clock/ {print $1; exit}' "$perf_out")"
  how="perf task-clock of every thread"
else
  own_ms="$(awk -v t=$((q1_ticks - q0_ticks)) -v hz="$hz" 'BEGIN {print t * 1000 / hz}')"
  how="/proc/PID/stat, clock ticks of $((1000 / hz)) ms"
fi
per_checkin="$(awk -v o="$own_ms" -v k=$((q1_kids - q0_kids)) -v hz="$hz" 'BEGIN {printf "%.3f", (o + k * 1000 / hz) / 6}')"
secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"
per_interval="$(awk -v c=$((c1 - c0)) -v s="$secs" 'BEGIN {printf "%.3f", c / 1e6 / s}')"
per_scrape="$(awk -v n=$((n1 - n0)) -v k=$((s1 - s0)) 'BEGIN {printf "%.3f", k ? n / 1e6 / k : 0}')"

# ---- programs and fsyncs of the traced agent over its quiet check-ins 3 to 6.
wait_for "$traced" checkin 6
from="$(awk -v a="$traced" '$2 == a && $3 == "checkin" && $4 == 3 {print $1}' "$tmp/events")"
to="$(awk -v a="$traced" '$2 == a && $3 == "checkin" && $4 == 6 {print $1}' "$tmp/events")"
fsyncs="$(awk -v a="$from" -v b="$to" '$2 >= a && $2 < b && $3 ~ /^f(data)?sync\(/' "$tmp/strace" | wc -l)"
programs="$(awk -v a="$from" -v b="$to" '$2 >= a && $2 < b && $3 ~ /^execve\(/' "$tmp/strace" | wc -l)"
sfsync="$(awk -v a="$from" -v b="$to" '$2 >= a && $2 < b && $3 ~ /^f(data)?sync\(/ {print $3}' "$tmp/strace" | head -3 | tr '\n' ' ')"

# ---- memory: the big agent idle (after check-in 2), then at the pause after its answer of
# 180,000 commands (check-in 3): once its CPU stands still.
wait_for "$big" checkin 2
sleep 2
bpid="$(agent_pid big)"
idle_priv="$(private_kib "$bpid")"
wait_for "$big" checkin 3
last=-1
for _ in $(seq 600); do
  now="$(awk '{print $14 + $15}' "/proc/$bpid/stat")"
  grep -q "Check-in successful - received 180000" "$tmp/big/log" && [ "$now" = "$last" ] && break
  last="$now"
  sleep 0.5
done
after_priv="$(private_kib "$bpid")"
collectd_priv="$(private_kib "$collectd_pid")"
ne_priv="$(private_kib "$ne_pid")"

connections="$(grep -c ' - connection ' "$tmp/events")"
full="$(grep -c ' - connection 0' "$tmp/events")"

load="$(uptime | sed 's/.*load average/load average/')"
echo "check-in footprint, $(nproc) cores, $load"
printf '%-44s %12s %12s %14s\n' "" agent collectd node_exporter
printf '%-44s %9s ms %9s ms %11s ms\n' "CPU per check-in / interval / scrape" "$per_checkin" "$per_interval" "$per_scrape"
printf '%-44s %12s %12s %14s\n' "  ratio agent / other" "" \
  "$(awk -v a="$per_checkin" -v b="$per_interval" 'BEGIN {printf "%.2f", b ? a / b : 0}')" \
  "$(awk -v a="$per_checkin" -v b="$per_scrape" 'BEGIN {printf "%.2f", b ? a / b : 0}')"
printf '%-44s %8s KiB %8s KiB %10s KiB\n' "private memory, idle" "$idle_priv" "$collectd_priv" "$ne_priv"
printf '%-44s %8s KiB (%+d KiB)\n' "agent private memory after 180,000 commands" "$after_priv" $((after_priv - idle_priv))
printf '%-44s %12s\n' "programs started per quiet check-in" "$(awk -v p="$programs" 'BEGIN {print p / 3}')"
printf '%-44s %12s %s\n' "fsync calls per quiet check-in" "$(awk -v p="$fsyncs" 'BEGIN {print p / 3}')" "$sfsync"
printf '%-44s %12s\n' "TCP connections (3 agents; full handshakes)" "$connections ($full)"
echo "CPU: the quiet agent over its check-ins 3 to 9 ($how, children's cutime+cstime); collectd per"
echo "interval of 1 s and node_exporter per scrape over the same ${secs%.*} s, from schedstat."

if [ -n "$long_interval" ]; then
  before="$(grep -c ' - connection ' "$tmp/events")"
  wait_for "$slow" checkin 3
  first="$(awk -v a="$slow" '$2 == a && $3 == "checkin" {print $5}' "$tmp/events" | sort -u | wc -l)"
  echo "agent at a ${long_interval} s interval, 3 check-ins: client ports $(awk -v a="$slow" '$2 == a && $3 == "checkin" {printf "%s ", $5}' "$tmp/events")"
  echo "  distinct TCP connections: $first; connections made by all agents meanwhile: $(( $(grep -c ' - connection ' "$tmp/events") - before ))"
fi
