#!/bin/bash
# A technician floods corvane-server with events and client logs on a small data
# volume (a tmpfs in a mount namespace of its own), then the admin downloads a
# backup, restores it, and reads the event list and the audit export. Prints the
# replies' status counts, the volume's free space and the times; needs root.
#
# Usage: client_data_flood.sh <corvane-server> [tmpfs size (3584m)] [event MiB (1024)] [log MiB (1024)]
set -euo pipefail

if [ -z "${CORVANE_FLOOD_NS:-}" ]; then
  exec unshare -m env CORVANE_FLOOD_NS=1 bash "$0" "$@"
fi

bin=$(readlink -f "$1")
size=${2:-3584m}
eventMiB=${3:-1024}
logMiB=${4:-1024}

mount --make-rprivate /
# Only the data folder lies on the small volume; the bodies, the download and
# the logs of this script stay beside it.
work=$(mktemp -d /tmp/corvane-flood-XXXXXX)
data=$work/data
mkdir -p "$data"
mount -t tmpfs -o "size=$size,mode=0700" tmpfs "$data"
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; umount -l "$data"; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
CORVANE_UPDATE_URL=off "$bin" -data "$data" -addr "127.0.0.1:$port" -no-discovery >"$work/server.log" 2>&1 &
pid=$!
base=https://127.0.0.1:$port
until curl -ksf "$base/api/v1/ping" >/dev/null; do sleep 0.2; done

jar=$work/cookies
curl -ks -o /dev/null -X POST "$base/api/v1/auth/setup" --data '{"password":"correct horse battery"}'
curl -ks -o /dev/null -c "$jar" -X POST "$base/api/v1/auth/login" --data '{"password":"correct horse battery"}'
code=$(curl -ks -b "$jar" -X POST "$base/api/v1/techs" --data '{"name":"flood","profile_secrets":false}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["code"])')

free() { df -B1 --output=avail "$data" | tail -1 | tr -d ' '; }
mib() { echo $(($1 / 1048576)); }
echo "volume $size, free at start $(mib "$(free)") MiB"

# Events of 1,000,000 bytes of text each; logs of 4 MiB (the most one log keeps).
head -c 750000 /dev/urandom | base64 -w0 >"$work/msg"
python3 - "$work/msg" "$work/event.json" <<'EOF'
import json, sys
msg = open(sys.argv[1]).read()
open(sys.argv[2], "w").write(json.dumps({"type": "deploy", "serial": "FLOOD", "result": "failure", "message": msg}))
EOF
head -c 3145728 /dev/urandom | base64 -w0 >"$work/log.txt"

# Eight posters at once, as a technician's script would.
post() { # kind, count, curl arguments after the address
  local kind=$1 n=$2
  shift 2
  seq -f '%06g' 0 $((n - 1)) | xargs -P 8 -I{} curl -ks -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $code" "$@" |
    sort | uniq -c | sed "s/^/  $kind: /"
}
start=$(date +%s.%N)
post events $((eventMiB * 1048576 / 1000000)) -H 'Content-Type: application/json' --data-binary @"$work/event.json" \
  "$base/api/v1/events"
post logs $((logMiB / 4)) --data-binary @"$work/log.txt" "$base/api/v1/logs?serial=FLOOD&session=20260101-{}"
echo "flood took $(python3 -c "print(round($(date +%s.%N) - $start, 1))") s"
echo "events.ndjson $(mib "$(stat -c %s "$data/events.ndjson")") MiB, clientlogs $(du -sm "$data/clientlogs" | cut -f1) MiB" \
  "in $(ls "$data/clientlogs" | wc -l) files, free $(mib "$(free)") MiB"
curl -ks -H "Authorization: Bearer $code" -X POST "$base/api/v1/boot-reports" --data '{}' -w ' -> %{http_code}\n'

timed() { # label, then curl arguments
  local label=$1
  shift
  local t0 out
  t0=$(date +%s.%N)
  out=$(curl -ks -b "$jar" -w '%{http_code} %{size_download}' "$@")
  echo "$label: ${out% *} ($(mib "${out#* }") MiB) in $(python3 -c "print(round($(date +%s.%N) - $t0, 1))") s," \
    "free after $(mib "$(free)") MiB"
}
timed "event list (limit 100)" -o /dev/null "$base/api/v1/events?limit=100"
timed "event list (all)" -o /dev/null "$base/api/v1/events"
timed "audit CSV" -o /dev/null "$base/api/v1/events.csv"
timed "client log list" -o /dev/null "$base/api/v1/logs"
timed "backup download" -o "$work/backup.zip" "$base/api/v1/backup"
grep -a 'events.ndjson' "$work/server.log" | tail -2 || true
timed "restore" -o "$work/restore.json" -X POST -H 'Content-Type: application/zip' --data-binary @"$work/backup.zip" \
  "$base/api/v1/restore"
head -c 300 "$work/restore.json"
echo
rm -f "$work/backup.zip"
timed "backup download after the restore" -o /dev/null "$base/api/v1/backup"
echo "server peak resident $(grep VmHWM /proc/$pid/status | awk '{print $2}') KiB"
