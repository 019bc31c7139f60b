# Helpers for scripts run inside a booted tree by ./dev systemd-tree (sourced as /harness/lib.sh).
# The tree shares the machine's loopback: the fake server is $NORVANE_SERVER_URL, its recorded
# state is /harness/server (see fake_server.py), the agent's package is $NORVANE_DEB.

H=/harness
S=$H/server

say() { printf '[tree %s] %s\n' "$(date -u +%H:%M:%S)" "$*"; }
fail() {
  say "FAIL: $*"
  exit 1
}

# Installs the agent's package as an operator does (apt resolves its dependencies from the tree's
# own index), registers it with the fake server and starts its service.
install_agent() {
  local deb="${1:-$NORVANE_DEB}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/tmp/install-agent.log 2>&1 ||
    { cat /tmp/install-agent.log; fail "apt-get install $deb"; }
  norvane-agent -register -server "$NORVANE_SERVER_URL" -token tree-enrolment-token >/tmp/register.log 2>&1 ||
    { cat /tmp/register.log; fail "registration"; }
  systemctl enable --now norvane-agent.service >/dev/null 2>&1 || fail "systemctl enable --now"
  wait_until 60 checked_in || fail "the service never checked in"
}

# Succeeds once the fake server has seen a check-in.
checked_in() { [ -s "$S/checkins" ]; }

# wait_until SECONDS COMMAND...: runs COMMAND every half second until it succeeds.
wait_until() {
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    (($(date +%s) < limit)) || return 1
    sleep 0.5
  done
}

# order TYPE [PARAMS_JSON]: queues a command for the next check-in; prints its id.
order() {
  local type="$1" params="${2:-{\}}" id
  id="cmd-$(date +%s%N)"
  printf '{"id": "%s", "type": "%s", "params": %s}\n' "$id" "$type" "$params" >"$S/queue/.$id"
  mv "$S/queue/.$id" "$S/queue/$id.json"
  echo "$id"
}

# log_count ID: how many log reports of command ID arrived.
log_count() { find "$S/logs" -maxdepth 1 -name "$1.*.json" | wc -l; }
# wait_logs ID N SECONDS: waits for the N-th log report of command ID.
wait_logs() { wait_until "$3" test -e "$S/logs/$1.$2.json"; }
# log_field ID N FIELD: a top-level field of the N-th log report of ID.
log_field() { jq -r ".$3" "$S/logs/$1.$2.json"; }

# The service's main process and whether it runs the installed binary (not a replaced one).
service_pid() { systemctl show -p MainPID --value norvane-agent.service; }
runs_installed_binary() {
  local pid
  pid="$(service_pid)"
  [ "$pid" -gt 0 ] && [ "$(readlink "/proc/$pid/exe")" = /usr/bin/norvane-agent ]
}
