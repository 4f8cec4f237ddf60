#!/usr/bin/env bash
# A backup made by the Linux server restores into the Windows server under wine, and one
# made by the Windows server restores into the Linux server: each archive is checked,
# restored, and after the restart it asks for, the other server holds what the first
# one held (the admin password, a technician code, the certificate, the image catalog,
# whose payload the administrator carries over by hand as the restore tells). Beside
# that, both servers answer the same requests with the same bytes, apart from ids,
# times and paths, and write archives of the same shape.
#   backup_cross_test.sh LINUX_SERVER WINDOWS_SERVER [WORK]
# Ends with 77 when WINDOWS_SERVER is not built.
set -euo pipefail
linux=${1:?usage: backup_cross_test.sh LINUX_SERVER WINDOWS_SERVER [WORK]}
windows=${2:?usage: backup_cross_test.sh LINUX_SERVER WINDOWS_SERVER [WORK]}
for p in "$linux" "$windows"; do
  if [ ! -f "$p" ]; then
    echo "SKIP: $p is not built"
    exit 77
  fi
done
work=${3:-${CORVANE_WINE_DIR:?WORK or CORVANE_WINE_DIR names the work folder}/backup-cross}
rm -rf "$work"
mkdir -p "$work"
. "$(dirname "${BASH_SOURCE[0]}")/server_drive.sh"
# Data folders whose names go beyond ASCII: the restored settings name them.
srv_new lin "$linux" "$work/lin Daten ü ✓"
srv_new win "$windows" "$work/win Daten ü ✓"
declare -A password=([lin]='the Linux admin password' [win]='the Windows admin password')
declare -A techname=([lin]='Anna Lindqvist' [win]='Ben Wojcik')
declare -A other=([lin]=win [win]=lin)
declare -A image code fingerprint

# A real WIM: one image of a folder with random content, the same file for both.
mkdir -p "$work/src/Windows/System32"
head -c $((2 << 20)) /dev/urandom >"$work/src/Windows/System32/payload.bin"
printf 'a cross-system image\r\n' >"$work/src/readme.txt"
wimlib-imagex capture "$work/src" "$work/gold.wim" "Gold" >/dev/null
wim_sha=$(sha256sum "$work/gold.wim" | cut -d' ' -f1)

# The body with the values that differ between two servers (ids, codes, times) masked,
# byte for byte otherwise: key order, escapes and line endings count.
masked() {
  python3 - "$work/body" <<'EOF'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8")
keys = "id|code|prefix|created_at|last_used_at|expires_at|serviced_at|time|recovery_backup"
text = re.sub(r'"(%s)":("[^"]*"|null)' % keys, r'"\1":"*"', text)
# A restore's message names when the archive was made, where the recovery archive went
# and the store that the settings now name.
text = re.sub(r'(, made |recovery backup: )[^";]*', r'\1*', text)
text = re.sub(r'(adopted store \\").*?(\\" so)', r'\1*\2', text)
print(text, end="")
EOF
}
# same WHAT: the masked bodies of the two servers' replies, kept as $work/<server>.<WHAT>,
# are equal.
keep() { masked >"$work/$at.$1"; }
# keep_headers WHAT: the reply's headers, kept as keep does, with the date and a length
# that follows the masked values masked.
keep_headers() { sed -E 's/^(Date|Content-Length): .*/\1: */I' "$work/headers" >"$work/$at.$1"; }
same() {
  cmp -s "$work/lin.$1" "$work/win.$1" ||
    fail "$1 differs between the systems: $(diff <(cat -A "$work/lin.$1") <(cat -A "$work/win.$1") | head -20)"
  echo "ok: $1 is the same on both systems"
}

step "both servers on fresh data folders, side by side"
for s in lin win; do
  srv_start "$s" 1
  on "$s"
  expect "$(api POST /api/v1/auth/setup --data-binary "{\"password\":\"${password[$s]}\"}")" 200 "$s: set-up"
  expect "$(api POST /api/v1/auth/login --data-binary "{\"password\":\"${password[$s]}\"}")" 200 "$s: sign-in"
  # A name and a description beyond ASCII, with a quote and a backslash to escape.
  expect "$(api POST "/api/v1/images?name=Gold%20%C3%A9dition&description=Fr%C3%BChling%20%22x%22%20a%5Cb&os_name=Windows%2011&category=Labs" \
    -T "$work/gold.wim")" 201 "$s: upload"
  image[$s]=$(json 'v["id"]')
  expect "$(json 'v["sha256"]')" "$wim_sha" "$s: the upload's digest"
  expect "$(api POST /api/v1/techs --data-binary "{\"name\":\"${techname[$s]}\"}")" 201 "$s: a technician"
  code[$s]=$(json 'v["code"]')
  fingerprint[$s]=$(printed_fingerprint)
done
[ "${fingerprint[lin]}" != "${fingerprint[win]}" ] || fail "both servers made the same certificate"

step "the same requests get the same replies"
for s in lin win; do
  on "$s"
  expect "$(api GET /api/v1/images)" 200 "$s: the list"
  keep images
  keep_headers images-headers
  expect "$(out=$work/$s.page api GET /)" 200 "$s: the console page"
  keep_headers page-headers
  cp "$work/$s.page" "$work/$s.page-body"
  expect "$(api GET /api/v1/categories)" 200 "$s: the categories"
  keep categories
  expect "$(api GET "/api/v1/images/${image[$s]}/lineage")" 200 "$s: an image's versions"
  keep lineage
  expect "$(api GET /api/v1/images/000000000000/file)" 404 "$s: a missing image"
  keep missing
  expect "$(api GET /api/v1/events)" 200 "$s: the events"
  keep events
  expect "$(api GET /api/v1/techs)" 200 "$s: the technicians"
  sed "s/${techname[$s]}/NAME/" "$work/body" >"$work/body.named" && mv "$work/body.named" "$work/body"
  keep techs
  expect "$(api POST /api/v1/images/${image[$s]}/rollback --data-binary '{"version":')" 400 "$s: a body that is not JSON"
  keep badjson
  expect "$(tech "${code[$s]}" /api/v1/images)" 200 "$s: the technician's list"
  keep techimages
done
for what in images images-headers page-headers page-body categories lineage missing events techs badjson techimages; do
  same "$what"
done

step "each server's backup, downloaded and checked"
for s in lin win; do
  on "$s"
  expect "$(out=$work/$s.zip api GET /api/v1/backup)" 200 "$s: backup download"
  expect "$(api POST '/api/v1/restore?validate=1' --data-binary "@$work/$s.zip")" 200 "$s: its own backup's check"
  expect "$(json 'v["valid"]')" True "$s: its own backup is valid"
  # The archive's shape: each entry's Unix mode, the version and system that made it,
  # text or binary with its extra fields, method and name, in order; the manifest
  # apart from sizes, digests and times.
  zipinfo "$work/$s.zip" | grep -E '^[-d][-rwx]{9} ' | awk '{print $1, $2, $3, $5, $6, $9}' >"$work/$s.entries"
  [ -s "$work/$s.entries" ] || fail "$s: no entries read from $(zipinfo "$work/$s.zip")"
  unzip -p "$work/$s.zip" MANIFEST.json >"$work/body"
  masked | sed -E 's/"(size|sha256|created_at)": [^,]*/"\1": */' >"$work/$s.manifest"
done
same entries
same manifest
grep -qx -- '-rw------- 2.0 unx bx defN data/auth.json' "$work/lin.entries" || fail "auth.json is not a 0600 Unix entry: $(cat "$work/lin.entries")"

step "each backup checked and restored on the other system"
for s in lin win; do
  on "${other[$s]}"
  expect "$(api POST '/api/v1/restore?validate=1' --data-binary "@$work/$s.zip")" 200 "${other[$s]}: the check of $s's backup"
  expect "$(json 'v["valid"]')" True "${other[$s]}: $s's backup is valid"
  keep check
  expect "$(api POST /api/v1/restore --data-binary "@$work/$s.zip")" 200 "${other[$s]}: the restore of $s's backup"
  expect "$(json 'v["restart_required"]')" True "${other[$s]}: a restart is required"
  keep restore
  expect "$(api GET /api/v1/images)" 503 "${other[$s]}: the API waits for the restart"
done
same check
same restore

step "both started again, each with the other's data"
srv_stop lin
srv_stop win
# What a backup leaves out, the image's payload, carried over as an administrator would
# (before the start, which sets aside payloads that no record names).
for s in lin win; do cp "${srv_data[$s]}/store/images/${image[$s]}.wim" "$work/$s.payload.wim"; done
for s in lin win; do
  t=${other[$s]}
  cp "$work/$s.payload.wim" "${srv_data[$t]}/store/images/${image[$s]}.wim"
  srv_start "$t" 2
  on "$t"
  expect "$(printed_fingerprint)" "${fingerprint[$s]}" "$t: $s's certificate after the restart"
  expect "$(served_fingerprint)" "${fingerprint[$s]}" "$t: $s's certificate served"
  signed_out
  expect "$(api POST /api/v1/auth/login --data-binary "{\"password\":\"${password[$t]}\"}")" 401 "$t: its own password is gone"
  expect "$(api POST /api/v1/auth/login --data-binary "{\"password\":\"${password[$s]}\"}")" 200 "$t: $s's password signs in"
  expect "$(api GET /api/v1/images)" 200 "$t: the list"
  expect "$(json '[(i["id"], i["name"], i["sha256"]) for i in v]')" "[('${image[$s]}', 'Gold édition', '$wim_sha')]" "$t: $s's image listed"
  expect "$(out=$work/$t.again.wim api GET "/api/v1/images/${image[$s]}/file")" 200 "$t: $s's image downloaded"
  expect "$(sha256sum "$work/$t.again.wim" | cut -d' ' -f1)" "$wim_sha" "$t: the download's digest"
  expect "$(tech "${code[$s]}" /api/v1/images)" 200 "$t: $s's technician code lists the images"
  expect "$(tech "${code[$t]}" /api/v1/images)" 401 "$t: its own technician code is gone"
  expect "$(api GET /api/v1/techs)" 200 "$t: the technicians"
  expect "$(json '[x["name"] for x in v]')" "['${techname[$s]}']" "$t: $s's technician listed"
done
srv_stop lin
srv_stop win
echo PASS
