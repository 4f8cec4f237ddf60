#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora under OUT/<target>/, made by real tools
(wimlib-imagex, zip, gcab, openssl, curl) and by Python's zipfile and json, plus the
repository's own test fixtures. Usage: seeds.py REPO OUT"""
import hashlib, io, json, os, pathlib, shutil, socket, subprocess, sys, tempfile, threading, zipfile

repo, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
work = pathlib.Path(tempfile.mkdtemp(prefix="corvane-seeds-"))


def put(target, name, data):
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


# --- WIM files: every compression, with and without an integrity table, two images.
src = work / "wimsrc"
(src / "Windows" / "System32").mkdir(parents=True)
(src / "Windows" / "System32" / "config.txt").write_text("kelm\n" * 20)
(src / "readme.txt").write_text("hello")
for comp in ("none", "xpress", "lzx", "lzms"):
    for check in (False, True):
        wim = work / f"{comp}-{int(check)}.wim"
        args = ["wimlib-imagex", "capture", str(src), str(wim), "Windows 11 Pro", "an image", f"--compress={comp}"]
        if check:
            args.append("--check")
        run(*args)
        if comp == "lzx" and check:
            run("wimlib-imagex", "append", str(src), str(wim), "Second", "--check")
            run("wimlib-imagex", "info", str(wim), "1", "--image-property", "WINDOWS/ARCH=9",
                "--image-property", "WINDOWS/EDITIONID=Professional",
                "--image-property", "WINDOWS/VERSION/BUILD=22631", "--image-property", "WINDOWS/VERSION/SPBUILD=2861")
        put("wim", wim.name, wim.read_bytes())
        if check:
            # Cut short: one byte off the integrity table, and at half the length.
            data = wim.read_bytes()
            put("wim", f"cut-end-{wim.name}", data[:-1])
            put("wim", f"cut-half-{wim.name}", data[: len(data) // 2])
boot = work / "boot.wim"
run("wimlib-imagex", "capture", str(src), str(boot), "Boot", "--boot")
put("wim", boot.name, boot.read_bytes())

# --- Driver packs: ZIPs from zip and zipfile, a CAB from gcab.
pack = work / "pack"
(pack / "Net" / "x64").mkdir(parents=True)
(pack / "Net" / "x64" / "netdrv.inf").write_text("[Version]\nSignature=\"$Windows NT$\"\n")
(pack / "Net" / "x64" / "netdrv.sys").write_bytes(b"MZ" + bytes(200))
(pack / "Net" / "x64" / "netdrv.cat").write_bytes(bytes(64))
run("zip", "-qr", str(work / "pack.zip"), ".", cwd=pack)
run("zip", "-qr0", str(work / "pack-stored.zip"), ".", cwd=pack)
put("driverpack", "zip-deflate.zip", (work / "pack.zip").read_bytes())
put("driverpack", "zip-stored.zip", (work / "pack-stored.zip").read_bytes())
for name, comp in (("zipfile-deflate.zip", zipfile.ZIP_DEFLATED), ("zipfile-stored.zip", zipfile.ZIP_STORED)):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", comp) as z:
        z.writestr("Net\\x64\\netdrv.inf", "[Version]\n")
        z.writestr("./Audio/AUDIO.INF", "[Version]\n")
        z.writestr("Audio/", "")
        z.writestr("readme.txt", "x" * 100)
    put("driverpack", name, b.getvalue())
b = io.BytesIO()
with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    with z.open("big/one.inf", "w", force_zip64=True) as f:
        f.write(b"[Version]\n")
put("driverpack", "zipfile-zip64.zip", b.getvalue())
files = sorted(str(p.relative_to(pack)) for p in pack.rglob("*") if p.is_file())
run("gcab", "-c", "-n", str(work / "pack.cab"), *files, cwd=pack)
run("gcab", "-c", "-z", str(work / "pack-z.cab"), *files, cwd=pack)
for cab in ("pack.cab", "pack-z.cab"):
    put("cab", cab, (work / cab).read_bytes())
    put("driverpack", cab, (work / cab).read_bytes())
put("driverpack", "exe", b"MZ\x90\x00" + bytes(60))

# --- Restore archives: a v2 archive with its manifest, and a legacy one.
run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
    "-subj", "/CN=kelm", "-keyout", str(work / "key.pem"), "-out", str(work / "cert.pem"))
contents = {
    "data/config.json": b'{\n  "lineage_keep": 3\n}',
    "data/auth.json": json.dumps({"admin_salt": "00" * 16, "admin_hash": "11" * 32, "iters": 1000,
                                  "techs": []}, indent=2).encode(),
    "data/store_key": b"ab" * 32 + b"\n",
    "data/cert.pem": (work / "cert.pem").read_bytes(),
    "data/key.pem": (work / "key.pem").read_bytes(),
    "data/events.ndjson": b'{"id":"0123456789abcdef","time":"2026-01-02T03:04:05Z","type":"deploy","mac":"aa:bb"}\n' +
                          json.dumps({"id": "1123456789abcdef", "time": "2026-01-02T03:05:05Z", "type": "capture",
                                      "message": "Windows\u2019 setup " * 400}, ensure_ascii=False).encode() + b"\n",
    "store/catalog.json": b"[]",
    "store/categories.json": b'[\n  "Lab"\n]',
}
optional = {"data/events.ndjson", "data/webhook_secret", "store/categories.json", "store/drivers.json",
            "store/profiles.json"}
manifest = {"product": "Corvane", "format_version": 2, "server_version": "1.2.25",
            "created_at": "2026-01-02T03:04:05Z", "scope": "configuration-and-catalogs",
            "entries": [{"path": p, "size": len(c), "sha256": hashlib.sha256(c).hexdigest(),
                         "required": p not in optional} for p, c in contents.items()],
            "excluded_payloads": []}
for name, withManifest in (("v2.zip", True), ("legacy.zip", False)):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        if withManifest:
            z.writestr("MANIFEST.json", json.dumps(manifest, indent=2))
        else:
            z.writestr("MANIFEST.txt", "Corvane backup\n")
        for p, c in contents.items():
            z.writestr(p, c)
    put("restore", name, b.getvalue())
rdir = work / "restore"
for p, c in contents.items():
    (rdir / p).parent.mkdir(parents=True, exist_ok=True)
    (rdir / p).write_bytes(c)
(rdir / "MANIFEST.txt").write_text("Corvane backup\n")
run("zip", "-qrD", str(work / "restore.zip"), ".", cwd=rdir)  # no folder entries, as in a backup
put("restore", "zip-legacy.zip", (work / "restore.zip").read_bytes())

# --- JSON: the repository's records; the first byte 0 reads the rest as one piece.
fixtures = [p for d in ("internal/protocol/testdata", "internal/server/settings/testdata",
                        "internal/server/capture/testdata", "internal/bootreportstore/testdata")
            for p in sorted((repo / d).glob("*.json"))]
for p in fixtures:
    put("json", p.name, b"\0" + p.read_bytes())
# A long Windows text whose 4 KiB boundaries fall between characters: cut
# elsewhere (another first byte, a byte more or less before a boundary), one
# falls inside a character.
put("json", "long-text", b"\0" + json.dumps({"m": "Windows\u2019 setup " * 700}, ensure_ascii=False,
                                            separators=(",", ":")).encode())
for i, v in enumerate([{"ID": "a1", "Name": "x<y>&\u2028", "Tags": ["a"], "N": 1.5e3, "Big": 18446744073709551615,
                        "Neg": -9223372036854775808, "T": "2026-01-02T03:04:05.123456789+02:00", "B": True,
                        "Nil": None, "Deep": [[[{}]]]},
                       {"type": "deploy", "result": "ok", "time": "2026-01-02T03:04:05Z", "duration_s": 12}]):
    put("json", f"record-{i}", b"\0" + json.dumps(v).encode())
    put("json", f"record-{i}-chopped", b"\3\1\2\7" + json.dumps(v).encode())

# --- HTTP request heads as curl sends them, caught on a loopback socket.
heads = []
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
port = srv.getsockname()[1]


def serve():
    while True:
        c, _ = srv.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
        heads.append(data)
        c.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
        c.close()


threading.Thread(target=serve, daemon=True).start()
base = f"http://127.0.0.1:{port}"
requests = [
    ["-r", "0-99", f"{base}/files/boot.wim"],
    ["-r", "0-9,20-29,-5", f"{base}/files/boot.wim"],
    ["-r", "500-", "-H", 'If-Range: "v1"', f"{base}/files/a.txt"],
    ["-H", "If-Range: Thu, 01 Jan 2026 00:00:00 GMT", "-r", "5-9", f"{base}/files/a.txt"],
    ["-H", 'If-None-Match: W/"v1", "v2"', f"{base}/files/a.html"],
    ["-H", 'If-Match: "v1"', "-X", "PUT", f"{base}/files/a.txt"],
    ["-z", "Thu, 01 Jan 2026 00:00:00 GMT", f"{base}/files/a.txt"],
    ["-z", "-Thu, 01 Jan 2026 00:00:00 GMT", f"{base}/files/a.txt"],
    ["-I", f"{base}/files/a.css"],
    ["-X", "POST", "-d", "{}", f"{base}/api/images/abc/versions?x=1&b=2&b=%20+y"],
    [f"{base}/static/js/app%2Fx.js?c"],
    ["--http1.0", f"{base}/"],
    ["--request-target", "http://kelm.example:8967/api/images/1", f"{base}/"],
    ["-H", "Expect: 100-continue", "-H", "Transfer-Encoding: chunked", "-d", "x", f"{base}/api/images/1"],
]
for args in requests:
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "5", *args], check=False)
srv.close()
for i, h in enumerate(heads):
    put("http", f"curl-{i}", h)

# --- Boot reports, event lines, captures.json.
# The first byte 0 reads the rest as a body in 4 KiB pieces (fuzz_support.h).
for p in sorted((repo / "internal/bootreportstore/testdata").glob("*.json")) + \
         sorted((repo / "internal/protocol/testdata").glob("bootreport_*.json")):
    put("bootreport", p.name, b"\0" + p.read_bytes())
put("bootreport", "long-model", b"\0" + json.dumps({
    "schema_version": 1, "id": "br-0123456789abcdef", "session_id": "s1", "started_at": "2026-01-01T10:00:00Z",
    "captured_at": "2026-01-01T10:00:30Z", "machine": {"model": "\u00e9" * 3000}}, ensure_ascii=False).encode())
# Keys given twice, the later values small: as sent, past the target's 2 KiB
# bound before the repeats come; as stored, within it. Once all the first values
# and then all the second ones, and once each key repeated right away.
def repeated_keys(interleaved):
    first = [("captured_at", '"2026-01-01T10:00:30.123456789+02:00"'),
             ("client", json.dumps({"version": "v" * 300, "goos": "windows", "goarch": "amd64"})),
             ("environment", json.dumps({"winpe": True, "pe_version": "10." * 100, "firmware": "uefi"})),
             ("machine", json.dumps({"model": "\u00e9<" * 100, "serial": "SN-1"})),
             ("network", json.dumps({"link_up": True, "interfaces": [{"name": "eth0", "up": True,
                                                                       "addresses": ["10.0.0.%d/24" % i for i in range(20)]}]})),
             ("driver_recovery", json.dumps({"tiers": [{"source": "kelm", "locations": ["D:\\drivers"] * 10,
                                                        "attempted": 3, "loaded": 2}]}))]
    second = [("captured_at", '"2026-01-01T10:00:31Z"'), ("client", '{"version":"1.0"}'), ("environment", "{}"),
              ("machine", '{"model":"Latitude"}'), ("network", '{"error":"none"}'), ("driver_recovery", "null")]
    head = [("schema_version", "1"), ("id", '"br-0123456789abcdef"'), ("session_id", '"s1"'),
            ("started_at", '"2026-01-01T10:00:00Z"')]
    pairs = [p for ab in zip(first, second) for p in ab] if interleaved else first + second
    return b"\0" + ("{" + ",".join('"%s":%s' % kv for kv in head + pairs) + "}").encode()
put("bootreport", "repeated-keys", repeated_keys(False))
put("bootreport", "repeated-keys-interleaved", repeated_keys(True))
lines = [
    {"id": "0123456789abcdef", "time": "2026-01-02T03:04:05Z", "type": "deploy", "result": "ok",
     "serial": "SN1", "model": "Latitude 7440", "mac": "aa:bb:cc:dd:ee:ff", "hostname": "PC1", "image_id": "img",
     "duration_s": 600, "message": "=cmd|' /C calc'!A0"},
    {"id": "1123456789abcdef", "time": "2026-01-02T03:05:05.5Z", "type": "capture", "mac": "aa:cc",
     "message": "line\nbreak, \"quoted\""},
]
text = "".join(json.dumps(l) + "\n" for l in lines)
put("events", "two-lines", text)
put("events", "posted", b"\0" + json.dumps({"type": "deploy", "result": "ok", "message": "Windows\u2019 setup " * 400},
                                           ensure_ascii=False).encode())
put("events", "crlf-and-junk", text.replace("\n", "\r\n") + "not json\n\n{\"type\":1}\n" + json.dumps(lines[0]))
for p in sorted((repo / "internal/server/capture/testdata").glob("*.json")):
    put("captures", p.name, p.read_bytes())
put("captures", "begin", b"\0" + json.dumps({"name": "Lab PC", "description": "Windows\u2019 image " * 300,
                                             "capture_intent": "deployment", "source_used_bytes": 123456789},
                                            ensure_ascii=False).encode())


# --- WSUS query output, as the stand-in PowerShell prints it for a small server.
standin = repo / "tests/fixtures/windows/System32/powershell.exe"
script = work / "wsus-query.ps1"
script.write_text("param(\n  [string]$ServerName, [int]$Port, [string]$UseSSL, [string]$Product,\n"
                  "  [string]$VersionFilter, [string]$ArchMarker\n)\n")
scenario = work / "wsus-scenario.json"
for name, sc in {
    "packages": {"updates": [
        {"title": "2024-06 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5039212)",
         "files": [{"name": "windows11.0-kb5039212-x64.msu", "uri": "https://dl.example/c/x.msu?a=1|b"},
                   {"name": "express.cab", "uri": "https://dl.example/e.cab"}]},
        {"title": "Windows 11 Version 23H2 x64 .NET (KB5039895)",
         "files": [{"name": "C:\\cache\\ndp481-kb5039895-x64.cab", "uri": "https://dl.example/n.cab"}]}]},
    "query-error": {"updates": [{"title": "Windows 11 x64 (KB1)", "files": [{"name": "a.msu", "uri": "https://d/a"}]}],
                    "query_error": "The operation has timed out"},
    "assembly": {"assembly": False},
}.items():
    scenario.write_text(json.dumps(sc))
    printed = subprocess.run([sys.executable, str(standin), "-NoProfile", "-File", str(script), "-ServerName",
                              "wsus", "-Port", "8530", "-UseSSL", "0", "-Product", "Windows 11", "-VersionFilter", "",
                              "-ArchMarker", "x64"],
                             env=dict(os.environ, CORVANE_WSUS_SCENARIO=str(scenario), CORVANE_WSUS_STATE=""),
                             stdout=subprocess.PIPE, check=False).stdout
    put("wsus", name, printed)
put("wsus", "address", b"https://[fd00::15]:8531/ApiRemoting30\nPKG|t|a.msu|https://d/a\nDONE\n")

# --- DHCP and TFTP datagrams of real firmware (BIOS and UEFI PCs booting from the network).
for f in sorted((repo / "internal/pxe/testdata").glob("*.jsonl")):
    for i, line in enumerate(f.read_text().splitlines()):
        rec = json.loads(line)
        put(rec["kind"], f"{f.stem}-{i}", bytes.fromhex(rec["payload"]))

shutil.rmtree(work)
