# Runs inside a booted Debian 12 tree (./dev operator-week, through ./dev systemd-tree), as a
# Debian administrator uses the package:
#   1. a first installation neither enables nor starts the service;
#   2. the journal tells errors from news: with check-ins refused by the server,
#      `journalctl -p warning -u norvane-agent` shows the failed check-ins and nothing else, and
#      no line carries a second time stamp of the agent's own;
#   3. a proxy set in /etc/default/norvane-agent carries the service's requests;
#   4. remove, then reinstall, leaves the service enabled and running;
#   5. `systemctl help norvane-agent` opens the manual page.
set -euo pipefail
. /harness/lib.sh
export DEBIAN_FRONTEND=noninteractive

# The tree's own tools for the steps below: python3 for a proxy, man-db for the manual page.
{ apt-get update -q && apt-get install -y -q --no-install-recommends python3 man-db; } >/tmp/tools.log 2>&1 ||
  { cat /tmp/tools.log; fail "python3 and man-db in the tree"; }

say "1. first installation"
apt-get install -y -q "$NORVANE_DEB" >/tmp/install.log 2>&1 || { cat /tmp/install.log; fail "install"; }
[ "$(systemctl is-enabled norvane-agent.service 2>/dev/null || true)" = disabled ] || fail "installation enabled the service"
! systemctl --quiet is-active norvane-agent.service || fail "installation started the service"
grep -q '^#NORVANE_HTTPS_PROXY=' /etc/default/norvane-agent || fail "no commented template in /etc/default/norvane-agent"
say "   neither enabled nor started; /etc/default/norvane-agent is the commented template"
norvane-agent -register -server "$NORVANE_SERVER_URL" -token tree-enrolment-token-0123456789012345678901234567 \
  >/tmp/register.log 2>&1 || { cat /tmp/register.log; fail "registration"; }
grep -q registration_token /etc/tallyhaven/config.json && fail "the enrolment token stayed in config.json"
systemctl enable --now norvane-agent.service >/dev/null 2>&1 || fail "enable --now"
wait_until 90 checked_in || fail "the service never checked in"

say "2. the journal, with check-ins refused"
since="$(date '+%Y-%m-%d %H:%M:%S')"
touch "$S/fail-check-ins"
wait_until 120 sh -c "journalctl -u norvane-agent -p warning --since '$since' -o cat | grep -q 'Check-in unsuccessful'" ||
  fail "no failed check-in at priority warning or above"
rm -f "$S/fail-check-ins"
journalctl -u norvane-agent -p warning --since "$since" -o cat >/tmp/warnings
say "   journalctl -u norvane-agent -p warning:"
sed 's/^/     /' /tmp/warnings
if grep -v 'Check-in unsuccessful' /tmp/warnings | grep -q .; then fail "other lines at priority warning"; fi
journalctl -u norvane-agent --since "$since" -o cat >/tmp/all
grep -q 'Checking in with server' /tmp/all || fail "the news lines are missing from the journal"
if grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ' /tmp/all; then fail "a journal line carries the agent's own time stamp"; fi
journalctl -u norvane-agent --since "$since" -o json | jq -r 'select(.MESSAGE | test("Check-in unsuccessful")) | .PRIORITY' |
  sort -u >/tmp/prio
[ "$(cat /tmp/prio)" = 3 ] || fail "failed check-ins at priority $(cat /tmp/prio)"
say "   the failed check-ins are priority 3; news (priority 6) stays out; no second time stamp"

say "3. a proxy in /etc/default/norvane-agent"
# The proxy on the tree's loopback; the server named by a host name that /etc/hosts maps to
# loopback, since the agent never sends loopback addresses through a proxy.
port="${NORVANE_SERVER_URL##*:}"
echo "127.0.0.1 norvane-server.test" >>/etc/hosts
python3 /harness/proxy.py /tmp/proxy &
proxy_pid=$!
wait_until 10 test -s /tmp/proxy.port || fail "the proxy did not start"
cat >>/etc/default/norvane-agent <<EOF
NORVANE_SERVER_URL=http://norvane-server.test:$port
NORVANE_HTTP_PROXY=http://127.0.0.1:$(cat /tmp/proxy.port)
EOF
systemctl restart norvane-agent.service
wait_until 120 grep -qs 'norvane-server.test.*/commands' /tmp/proxy.log || fail "no check-in went through the proxy"
say "   the service's check-ins go through the proxy: $(grep -c /commands /tmp/proxy.log) so far"
sed -i '/^NORVANE_/d' /etc/default/norvane-agent
kill "$proxy_pid"

say "4. remove, then reinstall"
apt-get remove -y -q norvane-agent >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; fail "remove"; }
! systemctl --quiet is-active norvane-agent.service || fail "removal left the service running"
apt-get install -y -q "$NORVANE_DEB" >/tmp/install.log 2>&1 || { cat /tmp/install.log; fail "reinstall"; }
wait_until 20 systemctl --quiet is-active norvane-agent.service || fail "the reinstall left the service stopped"
[ "$(systemctl is-enabled norvane-agent.service)" = enabled ] || fail "the reinstall left the service disabled"
say "   enabled and running again (pid $(service_pid))"

say "5. systemctl help norvane-agent"
MANPAGER=cat PAGER=cat MANWIDTH=80 systemctl help norvane-agent.service >/tmp/help 2>&1 || { cat /tmp/help; fail "systemctl help"; }
grep -q 'NORVANE-AGENT(8)' /tmp/help || { cat /tmp/help; fail "systemctl help did not show the manual page"; }
say "   $(head -1 /tmp/help | tr -s ' ')"
say "all shown"
