#!/usr/bin/env bash
# ./dev run without options: the agent at work for a minute or two, against the project's fake
# management server (tools/systemd-tree/fake_server.py) on 127.0.0.1, and then it stops.
#
# It registers, runs its check-in loop, and carries out the three commands the server orders at
# the first check-in: rapid polling, a scan for updates and a dry run of an installation (apt's
# simulation; nothing is installed). It stops after the third check-in, or after three minutes.
#
# The agent runs in a private mount namespace (unshare; a user namespace too when not run as
# root) where /etc and /var are overlays whose changes land in a temporary folder, and where
# /etc/tallyhaven and /var/lib/tallyhaven are empty temporary folders. So the machine's own
# /etc/tallyhaven and /var/lib/tallyhaven are never read or written, and nor is anything else
# the scan writes (apt-get update's lists). Everything is removed at the end.
#
# $1 is the agent binary. NORVANE_DEMO_KEEP=1 keeps the temporary folder.
set -euo pipefail
agent="$(realpath "${1:?usage: tools/demo/run.sh AGENT}")"
src="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "${NORVANE_DEMO_INNER:-}" = 1 ]; then
  # Inside the namespace: the overlays and the two empty folders, then the agent.
  work="$NORVANE_DEMO_WORK"
  for top in etc var; do
    mkdir -p "$work/$top.upper" "$work/$top.work"
    options="lowerdir=/$top,upperdir=$work/$top.upper,workdir=$work/$top.work"
    [ "$(id -u)" -eq 0 ] && [ -z "${NORVANE_DEMO_USERNS:-}" ] || options="$options,userxattr"
    mount -t overlay overlay -o "$options" "/$top"
  done
  mkdir -p /etc/tallyhaven /var/lib/tallyhaven "$work/etc-tallyhaven" "$work/var-tallyhaven"
  mount --bind "$work/etc-tallyhaven" /etc/tallyhaven
  mount --bind "$work/var-tallyhaven" /var/lib/tallyhaven

  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
  server="$NORVANE_DEMO_SERVER"
  say "norvane-agent -register -server $server -token ...  (the fake server answers with an identity)"
  "$agent" -register -server "$server" -token "demo-enrolment-token-$(printf '%040d' 0)"

  say "norvane-agent  (the check-in loop; at the first check-in the server orders rapid polling, a scan and a dry run)"
  echo "The agent waits a random 0 to 29 s before its first check-in, as it does on every host."
  "$agent" &
  pid=$!
  state="$NORVANE_DEMO_STATE"
  deadline=$((SECONDS + 180))
  while ((SECONDS < deadline)); do
    checkins=0
    [ -e "$state/checkins" ] && checkins="$(wc -l <"$state/checkins")"
    if ((checkins >= 3)) && [ "$(ls "$state/logs" | wc -l)" -ge 3 ]; then break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true

  say "norvane-agent -status"
  "$agent" -status || true
  exit 0
fi

work="$(mktemp -d /tmp/norvane-demo-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "${NORVANE_DEMO_KEEP:-0}" = 1 ]; then echo "demo: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

state="$work/server"
mkdir -p "$state"
python3 "$src/tools/systemd-tree/fake_server.py" "$state" --rapid >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$state/port" ] && break; sleep 0.1; done
[ -s "$state/port" ] || { cat "$work/server.log" >&2; echo "demo: the fake server did not start" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$state/port")"

# The server's orders, handed out at the first check-in: rapid polling (check-ins every 5 s, for
# a short demonstration), a scan, and a dry run of a package this machine has (apt-get's
# simulation: nothing is installed).
package=apt
order() { # ID TYPE PARAMS
  printf '{"id": "%s", "type": "%s", "params": %s}\n' "$1" "$2" "$3" >"$state/queue/$1.json"
}
order demo-0-heartbeat enable_heartbeat '{"duration_minutes": 5}'
order demo-1-scan scan_updates '{}'
order demo-2-dry-run dry_run_update "{\"package_type\": \"apt\", \"package_name\": \"$package\"}"

echo "demo: fake management server on $url; the agent's files in a private namespace under $work" >&2
inner=(env NORVANE_DEMO_INNER=1 NORVANE_DEMO_WORK="$work" NORVANE_DEMO_SERVER="$url" NORVANE_DEMO_STATE="$state"
  bash "$0" "$agent")
start=$SECONDS
if [ "$(id -u)" -eq 0 ]; then
  unshare --mount --propagation private "${inner[@]}"
else
  # Root inside a user namespace of one's own; sudo cannot work there, so the dry run reports
  # that failure, as it would on a host without the sudo rule.
  NORVANE_DEMO_USERNS=1 unshare --user --map-root-user --mount --propagation private "${inner[@]}"
fi

printf '\n\033[1m== what the fake server received (%ss)\033[0m\n' "$((SECONDS - start))"
echo "check-ins: $(cat "$state/checkins" 2>/dev/null | wc -l)"
for f in "$state"/logs/*.json; do
  [ -e "$f" ] || continue
  python3 - "$f" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
print("result of %s (%s): %s, exit code %s, %s s" % (r.get("command_id"), r.get("action"), r.get("result"),
      r.get("exit_code"), r.get("duration_seconds")))
EOF
done
python3 - "$state/requests.jsonl" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    p = r["path"]
    if p.endswith("/updates"):
        print("updates reported: %d" % len((r.get("body") or {}).get("updates") or []))
    elif p.endswith("/dependencies"):
        b = r.get("body") or {}
        print("dry run of %s: dependencies %s" % (b.get("package_name"), b.get("dependencies")))
EOF
