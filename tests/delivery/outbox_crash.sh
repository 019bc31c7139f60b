#!/usr/bin/env bash
# Crash safety of the outbox: a helper puts reports into an outbox and takes them out in a loop,
# is killed with SIGKILL at a random moment, and the outbox it left is loaded and checked (every
# report put before the kill is there, whole, or was delivered; nothing set aside), KILLS times.
# With "sends", the helper runs the agent's delivery path against a stand-in server instead and
# is killed during its sends too: every result made must reach the server or stay kept.
#   bash tests/delivery/outbox_crash.sh HELPER [KILLS] [sends]     (KILLS: 300 by default)
set -euo pipefail
helper="${1:?usage: outbox_crash.sh HELPER [KILLS] [sends]}"
kills="${2:-300}"
mode="${3:-puts}"
# A kill does not lose what the page cache holds, so the flushes to disk add nothing here but
# time: in memory (/dev/shm) when there is one, many more operations fall between the kills.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then dir="$(mktemp -d -p /dev/shm)"; else dir="$(mktemp -d)"; fi
server_pid=""
trap '[ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null; rm -rf "$dir"' EXIT
if [ "$mode" = sends ]; then
  mkdir -p "$dir/server" "$dir/state"
  "$helper" serve "$dir/server" &
  server_pid=$!
  for ((w = 0; w < 2000; w++)); do
    [ -s "$dir/server/url" ] && break
    sleep 0.005
  done
  url="$(cat "$dir/server/url")"
  state="$dir/state"
else
  state="$dir"
fi

next=1
for ((k = 1; k <= kills; k++)); do
  rm -f "$state/progress"
  if [ "$mode" = sends ]; then
    "$helper" send "$state" "$next" "$url" &
  else
    "$helper" run "$state" "$next" &
  fi
  pid=$!
  # Killed 0 to 30 ms after its first report, so a loaded machine's slow start does not eat the
  # window; the odd run is killed at once, in its start-up (the load of what the last run left).
  if ((RANDOM % 8)); then
    for ((w = 0; w < 2000; w++)); do
      [ -e "$state/progress" ] && break
      sleep 0.005
    done
    sleep "$(printf '0.%03d' $((RANDOM % 30)))"
  fi
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  if [ "$status" -ne 137 ]; then
    echo "outbox_crash: the helper ended by itself (status $status) before kill $k" >&2
    exit 1
  fi
  if [ "$mode" = sends ]; then
    if ! summary="$("$helper" sendcheck "$state" "$dir/server")"; then
      echo "outbox_crash: result lost after kill $k" >&2
      exit 1
    fi
    read -r next puts deliveries duplicates kept <<<"$summary"
  else
    if ! summary="$("$helper" check "$state")"; then
      echo "outbox_crash: fault found after kill $k" >&2
      exit 1
    fi
    read -r next puts deliveries kept <<<"$summary"
  fi
done
if [ "$mode" = sends ]; then
  echo "outbox_crash: $kills kills during sends, $puts results made, $deliveries accepted by the server" \
    "plus $duplicates duplicate deliveries, $kept kept at the end: none lost"
else
  echo "outbox_crash: $kills kills, $puts reports put, $deliveries delivered, $kept kept at the end: none lost"
fi
# Most runs got under way before their kill.
if [ "$puts" -lt "$((kills / 2))" ]; then
  echo "outbox_crash: only $puts reports put in $kills runs" >&2
  exit 1
fi
