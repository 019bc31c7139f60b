#!/usr/bin/env bash
# Real container peers for the image scanner's integration test, on loopback and unix sockets
# only, everything below one folder:
#   - the distribution registry v2 (docker-registry) on https://127.0.0.1:PORT with a test CA
#     made here ($DIR/tls/ca.crt)
#   - podman's Docker-compatible API service on unix://$DIR/podman.sock
#   - dockerd on unix://$DIR/docker.sock
# It builds deterministic busybox images, pushes version 1 of each demo repository (Docker v2,
# OCI, a Docker manifest list and an OCI index), lets both engines pull them and create
# containers, then pushes version 2 to the moving tags, leaves demo/static alone, deletes
# demo/gone's manifest, and lets the engines pull the new demo/moved (whose containers keep the
# old image).
#
#   containers.sh up DIR PORT   start what is missing; writes DIR/state/<peer>.pid and, for each
#                               peer that came up, a line "<peer> up" to DIR/state/status
#   containers.sh down DIR      stop, by the PIDs recorded, everything that "up" started
#
# Notes from this machine: crun refuses the host's cgroup layout, so podman uses runc; podman's
# default file limits are refused, so containers.conf sets explicit ones; there is no
# networking. dockerd takes 127.0.0.0/8 as an insecure registry (it does not check the CA);
# podman checks it through its certs.d folder.
set -euo pipefail

cmd=${1:?usage: containers.sh up DIR PORT | down DIR}
D=${2:?folder}
D=$(realpath -m "$D")

pid_alive() { # pidfile comm
  local p
  p=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$p" ] && kill -0 "$p" 2>/dev/null && [ "$(cat /proc/"$p"/comm 2>/dev/null)" = "$2" ]
}
stop_pid() { # pid
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
podman_env() {
  export CONTAINERS_STORAGE_CONF=$D/conf/storage.conf CONTAINERS_CONF=$D/conf/containers.conf \
         CONTAINERS_REGISTRIES_CONF=$D/conf/registries.conf TMPDIR=$D/state/tmp
}

down() {
  podman_env
  for e in podman docker; do
    s=$D/$e.sock
    [ -S "$s" ] || continue
    for id in $(curl -sf --max-time 5 --unix-socket "$s" "http://d/v1.41/containers/json" | grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4 || true); do
      curl -s --max-time 5 -o /dev/null --unix-socket "$s" -X POST "http://d/v1.41/containers/$id/kill" || true
    done
  done
  if pid_alive "$D/state/dockerd.pid" dockerd; then
    p=$(cat "$D/state/dockerd.pid")
    kids=$(pgrep -P "$p" 2>/dev/null || true)
    stop_pid "$p"
    for k in $kids; do stop_pid "$k"; done
  fi
  pid_alive "$D/state/podman.pid" podman && stop_pid "$(cat "$D/state/podman.pid")"
  pid_alive "$D/state/registry.pid" docker-registry && stop_pid "$(cat "$D/state/registry.pid")"
  # conmon and containerd-shim processes of ours: their command lines name this folder.
  for p in $(pgrep -x conmon || true; pgrep -f containerd-shim || true); do
    tr '\0' ' ' < /proc/"$p"/cmdline 2>/dev/null | grep -q -- "$D/" && stop_pid "$p"
  done
  for m in $(awk -v d="$D/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  [ -e "$D/state/made-etc-docker-key" ] && rm -f /etc/docker/key.json && rmdir /etc/docker 2>/dev/null
  [ -e "$D/state/made-var-lib-containers" ] && rm -rf /var/lib/containers/cache && rmdir /var/lib/containers 2>/dev/null
  rm -f "$D/podman.sock" "$D/docker.sock" "$D/state/status"
  return 0
}

if [ "$cmd" = down ]; then down; exit 0; fi
[ "$cmd" = up ] || { echo "unknown command $cmd" >&2; exit 2; }
PORT=${3:?port}
REG=127.0.0.1:$PORT
RURL=https://$REG
CA=$D/tls/ca.crt
log() { echo "[peers] $*"; }
die() { echo "[peers] ERROR: $*" >&2; exit 1; }

for t in docker-registry podman runc openssl curl busybox; do
  command -v "$t" >/dev/null || die "$t is not installed"
done
mkdir -p "$D"/{conf,logs,state/{run,tmp,net,digests},build,tls,registry-data} "$D/home/.config/containers/certs.d/$REG"
: > "$D/state/status"
[ -e /var/lib/containers ] || touch "$D/state/made-var-lib-containers"

# ---- test CA and the registry's certificate
if [ ! -s "$D/tls/registry.crt" ]; then
  ( cd "$D/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=norvane-test-ca" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout registry.key -out registry.csr -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' > registry.ext
    openssl x509 -req -in registry.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out registry.crt -days 30 \
      -extfile registry.ext 2>/dev/null )
fi
cp "$CA" "$D/home/.config/containers/certs.d/$REG/ca.crt"

# ---- configurations
NOFILE=$(ulimit -Hn); [ "$NOFILE" = unlimited ] && NOFILE=1048576
[ "$NOFILE" -gt 20000 ] && NOFILE=20000
cat > "$D/conf/registry.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $D/registry-data
  delete:
    enabled: true
http:
  addr: $REG
  tls:
    certificate: $D/tls/registry.crt
    key: $D/tls/registry.key
EOF
DRIVER=$(cat "$D/state/storage-driver" 2>/dev/null || echo overlay)
write_storage_conf() {
  printf '[storage]\ndriver = "%s"\nrunroot = "%s"\ngraphroot = "%s"\n' "$1" "$D/state/run" "$D/state/storage" \
    > "$D/conf/storage.conf"
}
write_storage_conf "$DRIVER"
cat > "$D/conf/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$NOFILE:$NOFILE", "nproc=4096:4096"]
netns = "none"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$D/state/events.log"
tmp_dir = "$D/state/tmp"
runtime = "runc"
[network]
network_config_dir = "$D/state/net"
EOF
printf 'unqualified-search-registries = []\n' > "$D/conf/registries.conf"
echo '{}' > "$D/conf/daemon.json"
podman_env
if ! podman info >/dev/null 2>&1; then
  [ "$DRIVER" = vfs ] && die "podman info fails: $(podman info 2>&1 | tail -1)"
  DRIVER=vfs; write_storage_conf vfs; rm -rf "$D/state/storage" "$D/state/run"
  podman info >/dev/null 2>&1 || die "podman info fails with vfs storage"
fi
echo "$DRIVER" > "$D/state/storage-driver"

wait_for() { # seconds cmd...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1
}
api() { local s=$1; shift; curl -sS --fail-with-body --max-time 120 --unix-socket "$D/$s.sock" "$@"; }

# ---- servers
if ! pid_alive "$D/state/registry.pid" docker-registry; then
  setsid docker-registry serve "$D/conf/registry.yml" >> "$D/logs/registry.log" 2>&1 < /dev/null &
  echo $! > "$D/state/registry.pid"
  wait_for 20 curl -sf --cacert "$CA" "$RURL/v2/" || die "registry did not come up: $(tail -3 "$D/logs/registry.log")"
fi
echo "registry up" >> "$D/state/status"
log "registry on $RURL (pid $(cat "$D/state/registry.pid"))"

ENGINES=()
if ! pid_alive "$D/state/podman.pid" podman; then
  rm -f "$D/podman.sock"
  HOME=$D/home setsid podman system service --time=0 "unix://$D/podman.sock" >> "$D/logs/podman.log" 2>&1 < /dev/null &
  echo $! > "$D/state/podman.pid"
fi
if wait_for 20 curl -sf --unix-socket "$D/podman.sock" http://d/_ping; then
  ENGINES+=(podman); log "podman on unix://$D/podman.sock (pid $(cat "$D/state/podman.pid"))"
else
  log "podman service did not come up: $(tail -3 "$D/logs/podman.log")"
fi

start_dockerd() { # storage driver
  mkdir -p "$D/state/docker" "$D/state/docker-exec"
  [ -e /etc/docker/key.json ] || touch "$D/state/made-etc-docker-key"
  rm -f "$D/docker.sock"
  setsid dockerd --config-file "$D/conf/daemon.json" --storage-driver="$1" --iptables=false --ip6tables=false \
    --ip-forward=false --ip-masq=false --bridge=none --userland-proxy=false -H "unix://$D/docker.sock" \
    --data-root "$D/state/docker" --exec-root "$D/state/docker-exec" --pidfile "$D/state/docker-exec/dockerd.pid" \
    >> "$D/logs/dockerd.log" 2>&1 < /dev/null &
  echo $! > "$D/state/dockerd.pid"
  wait_for 40 curl -sf --unix-socket "$D/docker.sock" http://d/_ping
}
if command -v dockerd >/dev/null; then
  if pid_alive "$D/state/dockerd.pid" dockerd || {
       DSD=$(cat "$D/state/docker-storage-driver" 2>/dev/null || echo overlay2)
       start_dockerd "$DSD" || { stop_pid "$(cat "$D/state/dockerd.pid")"; DSD=vfs; start_dockerd vfs; } &&
       echo "$DSD" > "$D/state/docker-storage-driver"; }; then
    ENGINES+=(docker); log "dockerd on unix://$D/docker.sock (pid $(cat "$D/state/dockerd.pid"))"
  else
    log "dockerd did not come up: $(tail -3 "$D/logs/dockerd.log")"
  fi
fi
[ ${#ENGINES[@]} -gt 0 ] || die "no engine came up"

# ---- images: one per repository (a label makes each image identifier distinct)
B=(podman --root "$D/state/build-storage" --runroot "$D/state/build-run")
CERTD=$D/home/.config/containers/certs.d/$REG
NATIVE=$(dpkg --print-architecture); OTHER=arm64; [ "$NATIVE" = arm64 ] && OTHER=amd64
declare -A MTIME=([1.0]='2024-01-01T00:00:00Z' [2.0]='2024-06-01T00:00:00Z')
REPOS=(  # repository kind format tag-1.0-at-the-end
  "demo/app       single  v2s2    v2"
  "demo/app-oci   single  oci     v2"
  "demo/multi     list    v2s2    v2"
  "demo/multi-oci list    oci     v2"
  "demo/static    single  v2s2    v1"
  "demo/moved     single  v2s2    v2"
  "demo/gone      single  v2s2    deleted"
)
for v in 1.0 2.0; do
  r=$D/build/rootfs-$v; rm -rf "$r"; mkdir -p "$r/bin" "$r/etc"
  cp "$(command -v busybox)" "$r/bin/busybox"
  for l in sh sleep true cat; do ln -s busybox "$r/bin/$l"; done
  echo "demo app version $v" > "$r/etc/demo-version"
  tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$r" -cf "$D/build/rootfs-$v.tar" .
  touch -d "${MTIME[$v]}" "$D/build/rootfs-$v.tar"
done
build() { # repo kind version
  local slug=${1//\//_} archs=("$NATIVE") a
  [ "$2" = list ] && archs+=("$OTHER")
  for a in "${archs[@]}"; do
    "${B[@]}" import -q --change 'CMD ["/bin/sleep","2147483647"]' --change "LABEL demo.repo=$1" \
      --change "LABEL demo.version=$3" --arch "$a" --os linux $([ "$a" = arm64 ] && echo --variant v8) \
      "$D/build/rootfs-$3.tar" "localhost/build/$slug:$3-$a" >/dev/null
  done
  if [ "$2" = list ]; then
    "${B[@]}" manifest rm "localhost/build/$slug-list:$3" >/dev/null 2>&1 || true
    "${B[@]}" manifest create "localhost/build/$slug-list:$3" >/dev/null
    for a in "${archs[@]}"; do
      "${B[@]}" manifest add "localhost/build/$slug-list:$3" "containers-storage:localhost/build/$slug:$3-$a" >/dev/null
    done
  fi
}
push() { # repo kind format version
  local slug=${1//\//_}
  if [ "$2" = single ]; then
    "${B[@]}" push -q --cert-dir "$CERTD" --format "$3" --digestfile "$D/state/digests/$slug.$4" \
      "localhost/build/$slug:$4-$NATIVE" "docker://$REG/$1:1.0"
  else
    "${B[@]}" manifest push -q --all --cert-dir "$CERTD" --format "$3" --digestfile "$D/state/digests/$slug.$4" \
      "localhost/build/$slug-list:$4" "docker://$REG/$1:1.0"
  fi
}
for row in "${REPOS[@]}"; do
  read -r repo kind fmt final <<<"$row"
  build "$repo" "$kind" 1.0; [ "$final" = v2 ] && build "$repo" "$kind" 2.0
done
for row in "${REPOS[@]}"; do read -r repo kind fmt _ <<<"$row"; push "$repo" "$kind" "$fmt" 1.0; done
log "pushed version 1"

# ---- engines: pull version 1 and create containers
APIV=v1.41
CONTAINERS=(  # name image action
  "demo-app-running   demo/app:1.0        start"
  "demo-app-created   demo/app:1.0        create"
  "demo-app-exited    demo/app:1.0        exit"
  "demo-app-bydigest  demo/app@DIGEST     create"
  "demo-app-oci       demo/app-oci:1.0    start"
  "demo-multi         demo/multi:1.0      start"
  "demo-multi-oci     demo/multi-oci:1.0  start"
  "demo-static        demo/static:1.0     start"
  "demo-moved         demo/moved:1.0      start"
  "demo-gone          demo/gone:1.0       create"
)
pull() { # engine repo tag
  local out
  out=$(api "$1" -X POST "http://d/$APIV/images/create?fromImage=$REG/$2&tag=$3") || die "$1 pull $2:$3: $out"
  case $out in *'"error'*) die "$1 pull $2:$3: $out" ;; esac
}
for e in "${ENGINES[@]}"; do
  for row in "${CONTAINERS[@]}"; do
    read -r name _ <<<"$row"
    curl -s --max-time 30 --unix-socket "$D/$e.sock" -X DELETE "http://d/$APIV/containers/$name?force=true" >/dev/null || true
  done
  for row in "${REPOS[@]}"; do read -r repo _ <<<"$row"; pull "$e" "$repo" 1.0; done
  V1APP=$(cat "$D/state/digests/demo_app.1.0")
  for row in "${CONTAINERS[@]}"; do
    read -r name img action <<<"$row"; img=$REG/${img/DIGEST/$V1APP}
    cmd=''; [ "$action" = exit ] && cmd=',"Cmd":["/bin/true"]'
    body="{\"Image\":\"$img\"$cmd,\"HostConfig\":{\"NetworkMode\":\"none\"}}"
    id=$(api "$e" -X POST -H 'Content-Type: application/json' -d "$body" "http://d/$APIV/containers/create?name=$name" |
         grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4) || die "$e: create $name failed"
    [ -n "$id" ] || die "$e: create $name gave no identifier"
    [ "$action" = create ] || api "$e" -X POST "http://d/$APIV/containers/$id/start" >/dev/null || die "$e: start $name failed"
  done
  log "$e: pulled version 1, created ${#CONTAINERS[@]} containers"
done

# ---- version 2 on the moving tags, demo/gone deleted, demo/moved pulled again
for row in "${REPOS[@]}"; do
  read -r repo kind fmt final <<<"$row"
  case $final in
    v2) push "$repo" "$kind" "$fmt" 2.0 ;;
    deleted) curl -sS --cacert "$CA" -X DELETE -o /dev/null "$RURL/v2/$repo/manifests/$(cat "$D/state/digests/${repo//\//_}.1.0")" ;;
  esac
done
for e in "${ENGINES[@]}"; do pull "$e" demo/moved 1.0; done
for e in "${ENGINES[@]}"; do echo "$e up" >> "$D/state/status"; done
log "moved the tags; up: registry ${ENGINES[*]}"
