#!/bin/bash
# The free-space reserves on a 3 GiB data volume (a tmpfs in a mount namespace of
# its own; needs root): a 150 MiB upload that leaves just over 2 GiB free, then
# what a PC sends (an event, the deploy-success event of its assignment, a boot
# report, a client log) and a 1 MiB image, declared and chunked, at 2 GiB - 64 MiB
# free, at 1 GiB free and below the records' reserve; a chunked upload that runs
# into the reserve; and the log lines of a burst of refused records. Prints each
# reply's status with its text and the volume's free space.
#
# Usage: reserve_tiers.sh <corvane-server> [tmpfs size (3g)]
set -euo pipefail

if [ -z "${CORVANE_RESERVE_NS:-}" ]; then
  exec unshare -m env CORVANE_RESERVE_NS=1 bash "$0" "$@"
fi

bin=$(readlink -f "$1")
size=${2:-3g}

mount --make-rprivate /
work=$(mktemp -d /tmp/corvane-reserve-XXXXXX)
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
field() { python3 -c "import json,sys; v=json.load(sys.stdin); print(v$1)"; }
code=$(curl -ks -b "$jar" -X POST "$base/api/v1/techs" --data '{"name":"PC"}' | field '["code"]')

free() { df -B1 --output=avail "$data" | tail -1 | tr -d ' '; }
mib() { python3 -c "print(f'{$1 / 1048576:.1f}')"; }
# Grows a filler file so that `free` bytes are left.
leave() {
  local want=$1 filler=$data/filler have
  have=$(stat -c %s "$filler" 2>/dev/null || echo 0)
  fallocate -l $((have + $(free) - want)) "$filler"
  echo "== $(mib "$(free)") MiB free"
}
# One reply: its status and text.
show() { # label, then curl arguments
  local label=$1
  shift
  local out
  out=$(curl -ks -w ' %{http_code}' "$@" | tr -d '\n')
  printf '  %-28s %s  %.300s\n' "$label" "${out##* }" "${out% *}"
}

# A WIM-looking body: the magic, then zeros.
wim() { { printf 'MSWIM\0\0\0'; head -c $(($1 - 8)) /dev/zero; } >"$2"; }
mkdir -p "$work/tree" && echo x >"$work/tree/x"
wimlib-imagex capture "$work/tree" "$work/small.wim" >/dev/null
image=$(curl -ks -b "$jar" -X POST "$base/api/v1/images?name=Win11" -T "$work/small.wim" | field '["id"]')
wim $((1 << 20)) "$work/1mib.wim"
wim $((150 << 20)) "$work/150mib.wim"

n=0
records() {
  n=$((n + 1))
  local a
  a=$(curl -ks -b "$jar" -X POST "$base/api/v1/assignments" --data "{\"serial\":\"PC-$n\",\"image_id\":\"$image\"}" |
    field '["assignment"]["id"]')
  show "event" -H "Authorization: Bearer $code" -X POST "$base/api/v1/events" \
    --data '{"type":"deploy","result":"failure","serial":"PC-0","message":"disk not found"}'
  show "deploy-success event" -H "Authorization: Bearer $code" -X POST "$base/api/v1/events" \
    --data "{\"type\":\"deploy\",\"result\":\"success\",\"serial\":\"PC-$n\",\"assignment_id\":\"$a\"}"
  local done
  done=$(curl -ks -b "$jar" "$base/api/v1/assignments" |
    python3 -c "import json,sys; print(next(x.get('completed_at','pending') for x in json.load(sys.stdin) if x['id']=='$a'))")
  echo "  assignment PC-$n: $done"
  show "boot report ($(printf '%s' "$(report $n)" | wc -c) bytes)" -H "Authorization: Bearer $code" -X POST \
    "$base/api/v1/boot-reports" --data "$(report $n)"
  show "client log" -H "Authorization: Bearer $code" -X POST \
    "$base/api/v1/logs?serial=PC-$n&session=20260101-$(printf '%06d' $n)" --data-binary $'step 1\nstep 2\n'
}
report() {
  printf '{"schema_version":1,"id":"br-20260101-1000-%012d","session_id":"s1","started_at":"2026-01-01T10:00:00Z",' "$1"
  printf '"captured_at":"2026-01-01T10:00:30Z","client":{"version":"1.0.0","goos":"windows","goarch":"amd64"},'
  printf '"machine":{"serial":"PC-%d","model":"OptiPlex 7010"},"network":{"useful_ipv4":"10.0.0.%d"}}' "$1" "$1"
}
images() {
  show "image 1 MiB (declared)" -b "$jar" -X POST "$base/api/v1/images?name=Small" --data-binary @"$work/1mib.wim"
  show "image 1 MiB (chunked)" -b "$jar" -X POST "$base/api/v1/images?name=Small" -H 'Transfer-Encoding: chunked' \
    --data-binary @"$work/1mib.wim"
}

echo "volume $size"
leave $(((2 << 30) + (151 << 20)))
show "image 150 MiB (declared)" -b "$jar" -X POST "$base/api/v1/images?name=Big" -T "$work/150mib.wim"
echo "== $(mib "$(free)") MiB free"
records

for target in $(((2 << 30) - (64 << 20))) $((1 << 30)); do
  leave "$target"
  records
  images
done

# A chunked upload of 3 GiB into a volume 64 MiB above the large writers' reserve.
rm -f "$data/filler"
leave $(((2 << 30) + (64 << 20)))
min=$(free)
(while kill -0 $pid 2>/dev/null; do f=$(free); [ "$f" -lt "$min" ] && min=$f && echo "$min" >"$work/min"; sleep 0.05; done) &
watcher=$!
{ printf 'MSWIM\0\0\0'; head -c $((3 << 30)) /dev/zero; } 2>/dev/null |
  curl -ks -o "$work/reply" -w '%{http_code}' -b "$jar" -X POST -H 'Expect:' -T - "$base/api/v1/images?name=Chunked" \
    >"$work/status" || true
kill $watcher 2>/dev/null || true
echo "  chunked 3 GiB upload: $(cat "$work/status") $(cat "$work/reply")"
echo "  lowest free during it: $(mib "$(cat "$work/min" 2>/dev/null || free)") MiB; .part files left: $(find "$data/store/images" -name '*.part' | wc -l); free after: $(mib "$(free)") MiB"
records

leave $((200 << 20))
records
start=$(date +%s.%N)
codes=$(for i in $(seq 1 50); do
  curl -ks -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $code" -X POST "$base/api/v1/events" \
    --data '{"type":"deploy","serial":"BURST"}'
done | sort | uniq -c | tr '\n' ' ')
echo "  50 events in $(python3 -c "print(round($(date +%s.%N) - $start, 1))") s: $codes"
echo "log lines of refused client data:"
grep -a 'client data refused' "$work/server.log" | sed 's/^/  /'
