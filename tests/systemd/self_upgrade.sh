# Runs inside a booted Debian 12 tree (./dev self-upgrade, through ./dev systemd-tree): the
# packaged service, registered with the fake server, is ordered to upgrade its own package from a
# private repository, once alone and once within "upgrade everything". Each time the true result
# must arrive, dpkg must be clean and the service must run the new version.
set -euo pipefail
. /harness/lib.sh

install_agent
base="$(dpkg-query -W -f='${Version}' norvane-agent)"
say "installed norvane-agent $base, service pid $(service_pid)"

# A newer build of the real package: the same files under a higher version, so that dpkg replaces
# the running binary and the maintainer scripts restart the service as in a real upgrade.
repo=/srv/repo
mkdir -p "$repo"
rebuild() { # VERSION
  rm -rf /tmp/pkg
  dpkg-deb -R "$NORVANE_DEB" /tmp/pkg
  sed -i "s/^Version: .*/Version: $1/" /tmp/pkg/DEBIAN/control
  echo "$1" >/tmp/pkg/usr/share/doc/norvane-agent/tree-build
  dpkg-deb -b -Zxz /tmp/pkg "$repo/norvane-agent_$1.deb" >/dev/null
}
# A second package, so that "upgrade everything" upgrades more than the agent.
demo() { # VERSION
  rm -rf /tmp/demo
  mkdir -p /tmp/demo/DEBIAN /tmp/demo/usr/share/tree-demo
  printf 'Package: tree-demo\nVersion: %s\nArchitecture: all\nMaintainer: t <t@t.invalid>\nDescription: demo\n' \
    "$1" >/tmp/demo/DEBIAN/control
  echo "$1" >/tmp/demo/usr/share/tree-demo/version
  dpkg-deb -b /tmp/demo "$repo/tree-demo_$1_all.deb" >/dev/null
}
publish() {
  (cd "$repo" && apt-ftparchive packages . >Packages)
  apt-get update -q -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/tree.list \
    -o Dir::Etc::sourceparts=- >/dev/null
}
echo "deb [trusted=yes] file:$repo ./" >/etc/apt/sources.list.d/tree.list
demo 1.0
publish
DEBIAN_FRONTEND=noninteractive apt-get install -y -q tree-demo >/dev/null

# round NAME PARAMS WANTED_VERSION: orders the install, waits for its report, checks the host.
round() {
  local name="$1" params="$2" want="$3" before id t0 t1 result
  before="$(service_pid)"
  t0="$(date +%s.%N)"
  id="$(order install_updates "$params")"
  say "$name: ordered $id"
  wait_logs "$id" 1 600 || fail "$name: no log report within 600 s"
  t1="$(date +%s.%N)"
  result="$(log_field "$id" 1 result)"
  say "$name: report 1 result=$result exit_code=$(log_field "$id" 1 exit_code) after $(awk "BEGIN{printf \"%.1f\", $t1-$t0}") s"
  log_field "$id" 1 stdout | tail -5 | sed 's/^/    /'
  [ "$result" = success ] || { log_field "$id" 1 stderr; fail "$name: result $result"; }
  local audit
  audit="$(dpkg --audit 2>&1 || true)"
  [ -z "$audit" ] || fail "$name: dpkg --audit: $audit"
  [ "$(dpkg-query -W -f='${Version}' norvane-agent)" = "$want" ] || fail "$name: package version"
  wait_until 60 runs_installed_binary || fail "$name: the service does not run the installed binary"
  [ "$(service_pid)" != "$before" ] || fail "$name: the service was not restarted on the new version"
  systemctl is-active --quiet norvane-agent.service || fail "$name: service not active"
  sleep 12 # a late second report of the same command would show here
  say "$name: ok: $(log_count "$id") report(s), dpkg --audit empty, version $want, service pid $(service_pid)"
}

rebuild "$base+tree1"
publish
round "alone" '{"package_type": "apt", "package_name": "norvane-agent"}' "$base+tree1"

rebuild "$base+tree2"
demo 1.1
publish
round "upgrade everything" '{"package_type": "apt"}' "$base+tree2"
[ "$(cat /usr/share/tree-demo/version)" = 1.1 ] || fail "upgrade everything: tree-demo not upgraded"
say "self-upgrade: both rounds passed"
