#!/usr/bin/env bash
# ./dev systemd-tree SCRIPT [ARGS...]: runs SCRIPT inside a throw-away Debian 12 tree booted with
# systemd (systemd-nspawn), next to a fake management server on the machine's loopback.
#
# - The tree is made once with mmdebstrap and cached as build/systemd-tree/bookworm.tar (made again
#   when the package list below changes); each run unpacks a fresh copy under build/systemd-tree/.
# - The agent's package is $NORVANE_TREE_DEB, else the .deb of the default build; the script finds
#   it as $NORVANE_DEB and installs it itself (install_agent in lib.sh does it as an operator does).
# - The tree shares the machine's network namespace, so the fake server (tools/systemd-tree/
#   fake_server.py, on 127.0.0.1) is $NORVANE_SERVER_URL inside; it listens on loopback only.
# - /harness in the tree is the run's shared folder: lib.sh (source it), the script, the package,
#   extra files ($NORVANE_TREE_FILES, a space-separated list copied in) and the server's records.
# - The script runs as root in all the tree's namespaces (nsenter); its exit status is the run's.
#   The tree is then powered off by signalling its systemd-nspawn (by PID) and removed, unless
#   NORVANE_TREE_KEEP=1. The machine's own packages, services and files are never touched.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
cache="$src/build/systemd-tree"
script="${1:?usage: ./dev systemd-tree SCRIPT [ARGS...]}"
shift
[ -f "$script" ] || { echo "systemd-tree: no script $script" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "systemd-tree: needs root (systemd-nspawn)" >&2; exit 2; }

# What the cached tree holds besides apt's minimal base: systemd as init, and what the agent and
# the scripts use (sudo for the package's dependency, jq to read reports, dpkg-dev and apt-utils
# to make private repositories).
packages=systemd,systemd-sysv,dbus,sudo,ca-certificates,jq,dpkg-dev,apt-utils,procps,libcurl4,libre2-9,libfmt9
mkdir -p "$cache"
tar_file="$cache/bookworm.tar"
if [ ! -s "$tar_file" ] || [ "$(cat "$tar_file.key" 2>/dev/null)" != "$packages" ]; then
  echo "systemd-tree: making the Debian 12 tree (mmdebstrap, about a minute)" >&2
  mmdebstrap --quiet --format=tar --variant=apt --include="$packages" bookworm "$tar_file.part" http://deb.debian.org/debian
  mv "$tar_file.part" "$tar_file"
  echo "$packages" >"$tar_file.key"
fi

deb="${NORVANE_TREE_DEB:-}"
if [ -z "$deb" ]; then
  "$src/dev" build default >&2
  (cd "$src/build/default" && cpack -G DEB >&2)
  deb="$(ls -t "$src"/build/default/norvane-agent_*.deb | head -1)"
fi

run="$(mktemp -d "$cache/run.XXXXXX")"
root="$run/root"
harness="$run/harness"
mkdir -p "$root" "$harness/server"
server_pid="" nspawn_pid=""
cleanup() {
  local rc=$?
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true # systemd-nspawn powers the tree off
    for _ in $(seq 1 40); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "${NORVANE_TREE_KEEP:-0}" = 1 ]; then
    echo "systemd-tree: kept $run" >&2
  else
    rm -rf "$run"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tar -C "$root" -xf "$tar_file"
cp "$src/tools/systemd-tree/lib.sh" "$harness/lib.sh"
cp "$script" "$harness/script"
cp "$deb" "$harness/"
for f in ${NORVANE_TREE_FILES:-}; do cp -r "$f" "$harness/"; done

python3 "$src/tools/systemd-tree/fake_server.py" "$harness/server" ${NORVANE_TREE_SERVER_ARGS:-} \
  >"$run/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$harness/server/port" ] && break; sleep 0.1; done
[ -s "$harness/server/port" ] || { cat "$run/server.log" >&2; echo "systemd-tree: the fake server did not start" >&2; exit 1; }
port="$(cat "$harness/server/port")"

# --keep-unit and --register=no: the machine's init is not systemd, so there is no manager to
# give the tree a unit of its own or to register it with.
machine="norvane-$(basename "$run" | tr -cd 'a-zA-Z0-9')"
systemd-nspawn --quiet --boot --register=no --keep-unit --console=passive --machine="$machine" \
  --directory="$root" --bind="$harness:/harness" >"$run/boot.log" 2>&1 &
nspawn_pid=$!

# The tree's init is the child of systemd-nspawn (at first an intermediate child stands there,
# so it is looked up again until the init answers); the script enters its namespaces.
leader=""
tree_leader() { awk '{print $1}' "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null; }
in_tree() { nsenter --target "$leader" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
state=""
for _ in $(seq 1 400); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  leader="$(tree_leader)"
  if [ -n "$leader" ]; then
    state="$(in_tree systemctl is-system-running 2>/dev/null || true)"
    case "$state" in running | degraded) break ;; esac
  fi
  sleep 0.5
done
case "$state" in
  running | degraded) ;;
  *) cat "$run/boot.log" >&2; echo "systemd-tree: the tree did not boot (systemd: ${state:-no answer})" >&2; exit 1 ;;
esac
echo "systemd-tree: tree booted ($state), fake server on 127.0.0.1:$port" >&2

rc=0
in_tree NORVANE_SERVER_URL="http://127.0.0.1:$port" NORVANE_DEB="/harness/$(basename "$deb")" \
  bash /harness/script "$@" || rc=$?
if ((rc != 0)); then
  echo "systemd-tree: the script failed ($rc); the agent's journal:" >&2
  in_tree journalctl -u norvane-agent --no-pager -n 80 >&2 || true
fi
exit "$rc"
