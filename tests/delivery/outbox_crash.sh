#!/usr/bin/env bash
# Crash safety of the outbox: a helper puts reports into an outbox and takes them out in a loop,
# is killed with SIGKILL at a random moment, and the outbox it left is loaded and checked (every
# report put before the kill is there, whole, or was delivered; nothing set aside), KILLS times.
#   bash tests/delivery/outbox_crash.sh HELPER [KILLS]     (KILLS: 300 by default)
set -euo pipefail
helper="${1:?usage: outbox_crash.sh HELPER [KILLS]}"
kills="${2:-300}"
# A kill does not lose what the page cache holds, so the flushes to disk add nothing here but
# time: in memory (/dev/shm) when there is one, many more operations fall between the kills.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then dir="$(mktemp -d -p /dev/shm)"; else dir="$(mktemp -d)"; fi
trap 'rm -rf "$dir"' EXIT

next=1
for ((k = 1; k <= kills; k++)); do
  rm -f "$dir/progress"
  "$helper" run "$dir" "$next" &
  pid=$!
  # Killed 0 to 30 ms after its first report, so a loaded machine's slow start does not eat the
  # window; the odd run is killed at once, in its start-up (the load of what the last run left).
  if ((RANDOM % 8)); then
    for ((w = 0; w < 2000; w++)); do
      [ -e "$dir/progress" ] && break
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
  if ! summary="$("$helper" check "$dir")"; then
    echo "outbox_crash: fault found after kill $k" >&2
    exit 1
  fi
  read -r next puts deliveries kept <<<"$summary"
done
echo "outbox_crash: $kills kills, $puts reports put, $deliveries delivered, $kept kept at the end: none lost"
# Most runs got under way before their kill.
if [ "$puts" -lt "$((kills / 2))" ]; then
  echo "outbox_crash: only $puts reports put in $kills runs" >&2
  exit 1
fi
