# Pieces shared by the scripts that drive a whole corvane-server from outside over
# loopback with curl: sourced, with these set first:
#   work   the test's folder (replies, cookies)
#   port   the server's HTTPS port, once it is known
# A script may define show_logs, which fail calls before it ends the script.
jar=$work/cookies

fail() {
  echo "FAIL: $*"
  if declare -F show_logs >/dev/null; then show_logs; fi
  exit 1
}
step() { echo "-- $*"; }

# api METHOD PATH [curl arguments...]: the reply's status; its body in $work/body (or
# the file named by $out) and its headers in $work/headers. The admin's cookies come along.
api() {
  local method=$1 path=$2
  shift 2
  curl -sk --max-time 120 -o "${out:-$work/body}" -D "$work/headers" -w '%{http_code}' -b "$jar" -c "$jar" \
    -X "$method" "$@" "https://127.0.0.1:$port$path"
}
# tech CODE PATH [curl arguments...]: as api, a GET with the technician code instead.
tech() {
  local code=$1 path=$2
  shift 2
  curl -sk --max-time 120 -o "${out:-$work/body}" -D "$work/headers" -w '%{http_code}' \
    -H "Authorization: Bearer $code" "$@" "https://127.0.0.1:$port$path"
}
# The status of a ping, 000 when nothing answers on the port.
ping_status() { curl -sk -o /dev/null -w '%{http_code}' --max-time 10 "https://127.0.0.1:$port/api/v1/ping" || true; }
body() { cat "$work/body"; }
header() { tr -d '\r' <"$work/headers" | sed -n "s/^$1: //Ip" | tail -1; }
# A field of the JSON body: json EXPR, EXPR in Python over the parsed value v.
json() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$work/body" "$1"; }
expect() {  # expect GOT WANT WHAT
  [ "$1" = "$2" ] || fail "$3: got \"$1\", want \"$2\"$([ -s "$work/body" ] && printf '; body: %s' "$(head -c 400 "$work/body")")"
  echo "ok: $3"
}

# make_wim FILE: a real WIM of one image (the server takes one a library entry) of a
# folder with random content; sets wim_sha and wim_size.
make_wim() {
  local src=$work/src
  mkdir -p "$src/Windows/System32"
  head -c $((3 << 20)) /dev/urandom >"$src/Windows/System32/payload.bin"
  printf 'an end-to-end image\r\n' >"$src/readme.txt"
  wimlib-imagex capture "$src" "$1" "Gold" >/dev/null
  wim_sha=$(sha256sum "$1" | cut -d' ' -f1)
  wim_size=$(stat -c %s "$1")
}

# first_run PASSWORD: on a fresh data folder, the password set from 127.0.0.1, and
# only once; the admin is signed in afterwards.
first_run() {
  expect "$(api GET /api/v1/auth)" 200 "auth state before set-up"
  expect "$(body)" '{"setup_required":true,"authenticated":false}' "set-up required on a fresh folder"
  expect "$(api POST /api/v1/images -d '')" 401 "nothing but set-up before a password exists"
  expect "$(api POST /api/v1/auth/setup -H 'Content-Type: application/json' \
    --data-binary "{\"password\":\"$1\"}")" 200 "first run from 127.0.0.1 sets the password"
  expect "$(api POST /api/v1/auth/setup -H 'Content-Type: application/json' \
    --data-binary '{"password":"a second password"}')" 409 "a second set-up is refused"
}

# sign_in PASSWORD: a fresh sign-in, the password kept from an earlier run.
sign_in() {
  rm -f "$jar"
  expect "$(api GET /api/v1/auth)" 200 "auth state"
  expect "$(body)" '{"setup_required":false,"authenticated":false}' "the password is set"
  expect "$(api POST /api/v1/auth/login --data-binary "{\"password\":\"$1\"}")" 200 "sign-in"
  expect "$(body)" '{"setup_required":false,"authenticated":true}' "signed in"
}
