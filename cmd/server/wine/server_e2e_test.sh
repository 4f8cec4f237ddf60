#!/usr/bin/env bash
# corvane-server on a fresh data folder, driven from outside over loopback with curl:
# the first run from 127.0.0.1, sign-in, a WIM made by wimlib-imagex uploaded, listed,
# downloaded with the same digest and in a range, a technician code made and used, a
# backup downloaded and checked, the console page, the TLS fingerprint it printed
# equal to the one it serves (openssl s_client); then ended as Ctrl+C ends it and
# started again on the same folder with everything still there.
#   server_e2e_test.sh SERVER [WORK]
# SERVER is the program: a Linux build's corvane-server, or a corvane-server.exe,
# which is run with $WINE (inside tests/wine/wine-run.sh) and given Windows paths.
# WORK is the folder for the test's files ($CORVANE_WINE_DIR/server-e2e under wine).
# Ends with 77 when SERVER does not exist yet (the Windows build makes no server
# until its components build for Windows).
set -euo pipefail
server=${1:?usage: server_e2e_test.sh SERVER [WORK]}
if [ ! -f "$server" ]; then
  echo "SKIP: $server is not built"
  exit 77
fi
work=${2:-${CORVANE_WINE_DIR:?WORK or CORVANE_WINE_DIR names the work folder}/server-e2e}
rm -rf "$work"
mkdir -p "$work"
# A data folder whose name goes beyond ASCII and beyond any one ANSI code page.
data="$work/Kelm Daten ü ✓"
password='an end-to-end admin password'
. "$(dirname "${BASH_SOURCE[0]}")/server_drive.sh"
srv_new e2e "$server" "$data"
on e2e

# A real WIM: one image (the server takes one a library entry) of a folder with random content.
mkdir -p "$work/src/Windows/System32"
head -c $((3 << 20)) /dev/urandom >"$work/src/Windows/System32/payload.bin"
printf 'an end-to-end image\r\n' >"$work/src/readme.txt"
wimlib-imagex capture "$work/src" "$work/gold.wim" "Gold" >/dev/null
wim_sha=$(sha256sum "$work/gold.wim" | cut -d' ' -f1)
wim_size=$(stat -c %s "$work/gold.wim")

step "first run on a fresh data folder"
srv_start e2e 1
expect "$(api GET /api/v1/auth)" 200 "auth state before set-up"
expect "$(body)" '{"setup_required":true,"authenticated":false}' "set-up required on a fresh folder"
expect "$(api POST /api/v1/images -d '')" 401 "nothing but set-up before a password exists"
expect "$(api POST /api/v1/auth/setup -H 'Content-Type: application/json' \
  --data-binary "{\"password\":\"$password\"}")" 200 "first run from 127.0.0.1 sets the password"
expect "$(api POST /api/v1/auth/setup -H 'Content-Type: application/json' \
  --data-binary '{"password":"a second password"}')" 409 "a second set-up is refused"
[ -f "$data/auth.json" ] || fail "the password is not in $data: $(ls "$work")"
echo "ok: the data folder is the one named"

step "sign-in"
expect "$(api POST /api/v1/auth/logout)" 204 "sign-out"
expect "$(api GET /api/v1/images)" 401 "signed out: no list"
expect "$(api POST /api/v1/auth/login --data-binary '{"password":"not the password"}')" 401 "a wrong password"
expect "$(api POST /api/v1/auth/login --data-binary "{\"password\":\"$password\"}")" 200 "sign-in"
expect "$(body)" '{"setup_required":false,"authenticated":true}' "signed in"

step "an image uploaded, listed, downloaded"
expect "$(api POST '/api/v1/images?name=Gold%20image' -T "$work/gold.wim")" 201 "upload of the WIM"
id=$(json 'v["id"]')
expect "$(json 'v["sha256"]')" "$wim_sha" "the upload's digest"
expect "$(api GET /api/v1/images)" 200 "the list"
expect "$(json 'len(v)')" 1 "one image listed"
expect "$(json '(v[0]["id"], v[0]["name"], v[0]["size_bytes"], v[0]["sha256"])')" \
  "('$id', 'Gold image', $wim_size, '$wim_sha')" "the listed image"
expect "$(out=$work/download.wim api GET "/api/v1/images/$id/file")" 200 "download"
expect "$(sha256sum "$work/download.wim" | cut -d' ' -f1)" "$wim_sha" "the download has the upload's digest"
expect "$(api GET "/api/v1/images/$id/file" -r 1000-1999)" 206 "a range"
expect "$(header content-range)" "bytes 1000-1999/$wim_size" "the range's Content-Range"
expect "$(body | sha256sum)" "$(tail -c +1001 "$work/gold.wim" | head -c 1000 | sha256sum)" "the range's bytes"

step "a technician code"
expect "$(api POST /api/v1/techs --data-binary '{"name":"Anna"}')" 201 "a code made"
code=$(json 'v["code"]')
[ -n "$code" ] || fail "no code in $(body)"
expect "$(tech "$code" /api/v1/images)" 200 "the code lists the images"
expect "$(json 'v[0]["id"]')" "$id" "the technician sees the image"
expect "$(tech "$code" "/api/v1/images/$id/file" -r 0-99)" 206 "the code downloads a range"
expect "$(body | sha256sum)" "$(head -c 100 "$work/gold.wim" | sha256sum)" "the technician's bytes"
expect "$(tech not-the-code /api/v1/images)" 401 "another code is refused"

step "a backup and its check"
expect "$(out=$work/backup.zip api GET /api/v1/backup)" 200 "backup download"
# The listing is read whole: grep -q would leave unzip writing into a closed pipe, which pipefail reports.
unzip -l "$work/backup.zip" | grep ' MANIFEST.json$' >/dev/null || fail "the backup holds no MANIFEST.json"
expect "$(api POST '/api/v1/restore?validate=1' --data-binary "@$work/backup.zip")" 200 "the backup's check"
expect "$(json 'v["valid"]')" True "the backup is valid"
case "$(json 'v["message"]')" in
  "the backup is valid: "*"; nothing was changed"*) echo "ok: the check's message" ;;
  *) fail "the check says: $(json 'v["message"]')" ;;
esac

step "the console page"
expect "$(api GET /)" 200 "the console page"
case "$(header content-type)" in text/html*) echo "ok: served as HTML" ;; *) fail "GET / is $(header content-type)" ;; esac
grep -qF '<title>Corvane — The Kelm</title>' "$work/body" || fail "GET / is not the console page"

step "the TLS fingerprint"
fp1=$(printed_fingerprint)
[[ "$fp1" =~ ^([0-9A-F]{2}:){31}[0-9A-F]{2}$ ]] || fail "printed fingerprint \"$fp1\""
expect "$(served_fingerprint)" "$fp1" "the printed fingerprint is the served certificate's"

step "ended and started again on the same folder"
srv_stop e2e
srv_start e2e 2
expect "$(printed_fingerprint)" "$fp1" "the same certificate after the restart"
expect "$(served_fingerprint)" "$fp1" "the same certificate served after the restart"
signed_out
expect "$(api GET /api/v1/auth)" 200 "auth state after the restart"
expect "$(body)" '{"setup_required":false,"authenticated":false}' "the password is still set"
expect "$(api POST /api/v1/auth/login --data-binary "{\"password\":\"$password\"}")" 200 "sign-in after the restart"
expect "$(api GET /api/v1/images)" 200 "the list after the restart"
expect "$(json '[(i["id"], i["sha256"]) for i in v]')" "[('$id', '$wim_sha')]" "the image is still there"
expect "$(out=$work/again.wim tech "$code" "/api/v1/images/$id/file")" 200 "the technician code still works"
expect "$(sha256sum "$work/again.wim" | cut -d' ' -f1)" "$wim_sha" "the image's bytes after the restart"
srv_stop e2e
echo PASS
