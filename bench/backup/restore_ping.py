#!/usr/bin/env python3
# How the API answers while a big restore runs: a real corvane-server on loopback
# gets a restore of an archive of about 500 MiB (its event log stored without
# compression, so the upload is as big as the content), while other connections
# ask, one request after another, for ping, the auth status, the backup status
# and the image list (an admin read that waits while the restore holds the gate).
# Prints the latency percentiles of each during the restore and the restore's own
# time and status. With --slow-login, a connection without credentials sends a
# sign-in head and then its 4,000-byte body at a byte a second (for at most 60 s)
# from a second before the restore, and a technician asks for whoami.
#
# Usage: restore_ping.py <corvane-server> [MiB of events (default 500)] [folder (default /tmp)] [--slow-login]
import hashlib, http.client, json, os, shutil, socket, ssl, subprocess, sys, tempfile, threading, time, zipfile

slow_login = "--slow-login" in sys.argv
args = [a for a in sys.argv if a != "--slow-login"]
server = args[1]
mib = int(args[2]) if len(args) > 2 else 500
base = args[3] if len(args) > 3 else "/tmp"
work = tempfile.mkdtemp(prefix="corvane-bench-restore-", dir=base)
data = os.path.join(work, "data")
os.makedirs(data)

sock = socket.socket()
sock.bind(("127.0.0.1", 0))
port = sock.getsockname()[1]
sock.close()
env = dict(os.environ, CORVANE_UPDATE_URL="off", ASAN_OPTIONS="detect_leaks=0")
proc = subprocess.Popen([server, "-data", data, "-addr", "127.0.0.1:%d" % port, "-no-discovery"], env=env,
                        stderr=open(os.path.join(work, "server.log"), "w"))
tls = ssl.create_default_context()
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE


def conn():
    return http.client.HTTPSConnection("127.0.0.1", port, context=tls, timeout=600)


def call(c, method, path, body=None, cookie=None, headers=None):
    h = dict(headers or {})
    if cookie:
        h["Cookie"] = cookie
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    return r.status, r.read(), r.getheader("Set-Cookie")


for _ in range(600):
    try:
        call(conn(), "GET", "/api/v1/ping")
        break
    except OSError:
        time.sleep(0.1)
c = conn()
password = json.dumps({"password": "bench password 1234"})
call(c, "POST", "/api/v1/auth/setup", password)
st, _, cookie = call(c, "POST", "/api/v1/auth/login", password)
cookie = cookie.split(";")[0]
st, backup, _ = call(c, "GET", "/api/v1/backup", cookie=cookie)
assert st == 200, st

# The archive: the download with a big event log in it, stored.
src = os.path.join(work, "b.zip")
open(src, "wb").write(backup)
events = os.path.join(work, "events.ndjson")
line = ('{"id":"%016x","time":"2026-03-01T02:03:04Z","type":"deploy","result":"success","message":"%s"}\n')
with open(events, "w") as f:
    i = 0
    while f.tell() < mib << 20:
        f.write(line % (i, hashlib.sha256(str(i).encode()).hexdigest() * 4))
        i += 1
h = hashlib.sha256()
with open(events, "rb") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""):
        h.update(chunk)
zin = zipfile.ZipFile(src)
man = json.loads(zin.read("MANIFEST.json"))
man["entries"] = [e for e in man["entries"] if e["path"] != "data/events.ndjson"]
man["entries"].append({"path": "data/events.ndjson", "size": os.path.getsize(events), "sha256": h.hexdigest(),
                       "required": False})
big = os.path.join(work, "big.zip")
with zipfile.ZipFile(big, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
    for i in zin.infolist():
        if i.filename in ("MANIFEST.json", "data/events.ndjson"):
            continue
        z.writestr(i.filename, zin.read(i), compress_type=zipfile.ZIP_DEFLATED)
    z.write(events, "data/events.ndjson")
    z.writestr("MANIFEST.json", json.dumps(man, indent=2) + "\n", compress_type=zipfile.ZIP_DEFLATED)
os.remove(events)

stop = threading.Event()
samples = {}


def prober(name, path, auth, headers=None):
    c = conn()
    out = samples.setdefault(name, [])
    while not stop.is_set():
        t0 = time.monotonic()
        call(c, "GET", path, cookie=cookie if auth else None, headers=headers)
        out.append((time.monotonic() - t0, t0))
        time.sleep(0.01)


def slow_sign_in():
    s = tls.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Content-Length: 4000\r\n\r\n{")
    for _ in range(60):
        if stop.wait(1):
            break
        s.sendall(b" ")
    s.close()


probes = [("ping", "/api/v1/ping", False), ("auth", "/api/v1/auth", False),
          ("backup/status", "/api/v1/backup/status", True), ("images", "/api/v1/images", True)]
if slow_login:
    st, made, _ = call(c, "POST", "/api/v1/techs", json.dumps({"name": "Bench"}), cookie=cookie)
    assert st == 201, st
    probes.append(("whoami", "/api/v1/whoami", False, {"Authorization": "Bearer " + json.loads(made)["code"]}))
threads = [threading.Thread(target=prober, args=a) for a in probes]
if slow_login:
    threads.append(threading.Thread(target=slow_sign_in))
for t in threads:
    t.start()
time.sleep(1)
for v in samples.values():
    v.clear()
# "max at s": when the slowest request was sent, in seconds from the start of the upload.
t0 = time.monotonic()
marks = {}
size = os.path.getsize(big)
with open(big, "rb") as f:
    st, body, _ = call(conn(), "POST", "/api/v1/restore", f, cookie=cookie,
                       headers={"Content-Length": str(size), "Content-Type": "application/zip"})
took = time.monotonic() - t0
stop.set()
for t in threads:
    t.join()
print("restore of a %.0f MiB archive: status %d in %.1f s" % (size / 1048576, st, took))
if st != 200:
    print(body.decode()[:300])
print("%-14s %8s %8s %8s %8s %10s" % ("route", "requests", "p50 ms", "p99 ms", "max ms", "max at s"))
for name, v in samples.items():
    v.sort()
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))][0] * 1000
    print("%-14s %8d %8.1f %8.1f %8.1f %10.1f" % (name, len(v), pick(0.5), pick(0.99), v[-1][0] * 1000,
                                                 v[-1][1] - t0))
proc.terminate()
proc.wait()
shutil.rmtree(work)
