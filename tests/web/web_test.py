#!/usr/bin/env python3
"""End-to-end tests of kel-web over a real kel-sysinfo.

Each test runs kel-sysinfo and kel-web in a runtime directory of its own, on a
free loopback port, talks HTTP to the gateway (and, in Browser, loads its page
in headless Chromium), then stops both and checks that nothing is left behind.

usage: web_test.py --web PATH --sysinfo PATH [--promtool PATH] [TestClass...]
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium  # noqa: E402

WEB = None
SYSINFO = None
PROMTOOL = None
WAIT = 30
# Ticks of 20 ms: the library gives up on a reply after 0.5 s.
TICK_MS = 20
NO_BLOCKS = "kel_slab: 0 blocks alive"
MARKUP = "<img src=x onerror=alert(1)>"

TABLE = f"""# a table with every kind of entry
uptime  = sysinfo:uptime
time    = sysinfo:time
host    = sysinfo:hostname
markup  = sysinfo:echo {MARKUP}
missing = nobody:uptime
bad     = sysinfo:nonsense
slow    = sysinfo:sleep 60000
"""


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


class AskLog:
    """The queries a verbose kel-sysinfo reports on stderr, read on a thread."""

    def __init__(self, pipe):
        self.queries = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for line in iter(pipe.readline, ""):
            match = re.search(r" asks '(.*)'$", line)
            if match:
                with self.cond:
                    self.queries.append(match.group(1))
                    self.cond.notify_all()

    def wait_for(self, query):
        with self.cond:
            if not self.cond.wait_for(lambda: query in self.queries, timeout=WAIT):
                raise AssertionError(f"the service was not asked {query!r}")

    def count(self, query):
        with self.cond:
            return self.queries.count(query)

    def total(self):
        with self.cond:
            return len(self.queries)


class WebTest(unittest.TestCase):
    """A kel-sysinfo and a table file for every test; kel-web started by it."""

    table = TABLE

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kel-web-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.rundir = os.path.join(self.dir, "run")
        os.mkdir(self.rundir, 0o700)
        self.env = dict(os.environ, KEL_RUNTIME_DIR=self.rundir, KEL_TIMER_TICK_MS=str(TICK_MS))
        self.table_path = os.path.join(self.dir, "web.table")
        with open(self.table_path, "w") as out:
            out.write(self.table)
        self.service = self.start_sysinfo()
        self.web = None

    def tearDown(self):
        if self.web is not None and self.web.poll() is None:
            self.web.kill()
            self.web.wait()
        if self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            self.service.wait(timeout=WAIT)
        self.service.stdout.close()

    def start_sysinfo(self, verbose=False):
        proc = subprocess.Popen([SYSINFO] + (["--verbose"] if verbose else []), env=self.env,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE if verbose else subprocess.DEVNULL,
                                text=True)
        line = proc.stdout.readline()
        self.assertIn("serving 'sysinfo'", line)
        return proc

    def verbose_service(self):
        """Restarts kel-sysinfo so that it logs every query; returns the log."""
        self.service.send_signal(signal.SIGTERM)
        self.service.wait(timeout=WAIT)
        self.service.stdout.close()
        self.service = self.start_sysinfo(verbose=True)
        return AskLog(self.service.stderr)

    def start_web(self, *args):
        """Starts kel-web on a free loopback port; returns once its first run
        is published (it says so on stdout)."""
        listen = [] if any(a.startswith("--listen") for a in args) else ["--listen",
                                                                          "127.0.0.1:0"]
        self.web = subprocess.Popen([WEB, self.table_path, "--interval", "0.3"] + listen +
                                    list(args), env=dict(self.env, KEL_SLAB_REPORT="1"),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.web.stdout.readline()
        match = re.match(r"^kel-web: serving .* on http://([0-9.]+):(\d+)/\n$", line)
        if not match:
            self.web.kill()
            self.fail(f"kel-web did not start: {line!r} {self.web.communicate()[1]!r}")
        self.host, self.port = match.group(1), int(match.group(2))
        return self.web

    def stop_web(self):
        """SIGTERM ends kel-web with 0, its socket gone and every block released."""
        self.web.send_signal(signal.SIGTERM)
        out, err = self.web.communicate(timeout=WAIT)
        self.assertEqual(self.web.returncode, 0, err)
        self.assertIn(NO_BLOCKS, err)
        self.assertEqual(sorted(os.listdir(self.rundir)), ["sysinfo"])
        self.web = None

    def request(self, path, method="GET", headers=None, body=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=WAIT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        finally:
            conn.close()

    def wait_for_run(self, number, **kwargs):
        """The JSON of /api/table once its run is at least number."""
        deadline = time.monotonic() + WAIT
        while True:
            r = self.request("/api/table", **kwargs)
            self.assertEqual(r.status, 200)
            run = r.json()
            if run["run"] >= number:
                return run
            if time.monotonic() > deadline:
                self.fail(f"run {number} not reached: {run['run']}")
            time.sleep(0.05)  # polls against the deadline above

    def by_label(self, run):
        return {e["label"]: e for e in run["entries"]}


class Api(WebTest):
    def test_table_json(self):
        self.start_web()
        run = self.wait_for_run(2)  # the slow entry has timed out once by now
        self.assertEqual(set(run), {"run", "time", "duration", "ok", "failed", "error",
                                    "entries"})
        self.assertRegex(run["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        entries = self.by_label(run)
        self.assertEqual(list(entries), ["uptime", "time", "host", "markup", "missing", "bad",
                                         "slow"])
        expected = {
            # label: status, stale, has value
            "uptime": ("ok", False, True),
            "markup": ("ok", False, True),
            "missing": ("not-sent", True, False),
            "bad": ("error", True, False),
            "slow": ("timeout", True, False),
        }
        for label, (status, stale, has_value) in expected.items():
            with self.subTest(label):
                e = entries[label]
                self.assertEqual((e["status"], e["stale"], e["value"] is not None),
                                 (status, stale, has_value))
                self.assertEqual("error" in e, status != "ok")
        self.assertEqual(entries["markup"]["value"], MARKUP)
        self.assertEqual(entries["markup"]["query"], f"sysinfo:echo {MARKUP}")
        self.assertRegex(entries["uptime"]["value"], r"^\d+$")
        self.assertEqual((run["ok"], run["failed"]), (4, 3))
        self.assertIn("nobody:uptime", run["error"])
        self.stop_web()

    def test_one_shot_queries(self):
        self.start_web("--allow", "sysinfo:echo *", "--allow", "sysinfo:uptime",
                       "--allow", "nobody:*")
        cases = [
            # query, HTTP status, JSON status
            ("sysinfo:echo a&b <c>", 200, "ok"),
            ("sysinfo:uptime", 200, "ok"),
            ("nobody:uptime", 502, "not-sent"),
        ]
        for query, code, status in cases:
            with self.subTest(query):
                r = self.request("/api/query?q=" + urlquote(query))
                self.assertEqual(r.status, code, r.body)
                answer = r.json()
                self.assertEqual((answer["query"], answer["status"]), (query, status))
        r = self.request("/api/query?q=" + urlquote("sysinfo:echo a&b <c>"))
        self.assertEqual(r.json()["values"], [{"state": 1, "content": "a&b <c>"}])
        for query in ("sysinfo:hostname", "sysinfo:uptime2", "sysinfo:echo", "other:echo x",
                      "xsysinfo:uptime"):
            with self.subTest(outside=query):
                r = self.request("/api/query?q=" + urlquote(query))
                self.assertEqual(r.status, 403, query)
        # A NUL byte would cut the query short; a second q is not looked at.
        cases = [
            ("/api/query?q=sysinfo:uptime%00", 400),
            ("/api/query?q=sysinfo:echo%20a%00b", 400),
            ("/api/query?q=sysinfo:hostname&q=sysinfo:uptime", 403),
            ("/api/query", 400),
        ]
        for path, code in cases:
            with self.subTest(path):
                self.assertEqual(self.request(path).status, code)
        self.stop_web()

    def test_queries_are_off_without_allow(self):
        self.start_web()
        self.assertEqual(self.request("/api/query?q=sysinfo:uptime").status, 403)
        self.stop_web()

    def test_large_answer_is_refused_without_being_held(self):
        # Ten million values: far more than an answer may hold. The gateway
        # refuses it without gathering it whole first.
        self.start_web("--allow", "sysinfo:count *")
        r = self.request("/api/query?q=" + urlquote("sysinfo:count 10000000"))
        self.assertIn(r.status, (502, 504), r.body)
        self.assertEqual(r.json()["query"], "sysinfo:count 10000000")
        with open(f"/proc/{self.web.pid}/status") as status:
            peak_kib = int(re.search(r"^VmHWM:\s+(\d+) kB$", status.read(), re.M).group(1))
        # Gathered whole, the reply took the gateway past 400 MiB; refused as
        # it comes, about 30 MiB (more under a sanitizer, hence the margin).
        self.assertLess(peak_kib, 256 * 1024, "peak RSS in KiB")
        # An answer of a size that fits is still whole.
        r = self.request("/api/query?q=" + urlquote("sysinfo:count 1000"))
        self.assertEqual((r.status, len(r.json()["values"])), (200, 1000))
        self.stop_web()

    def test_query_timeout_and_shutdown_while_waiting(self):
        asks = self.verbose_service()
        self.start_web("--allow", "sysinfo:sleep *")
        r = self.request("/api/query?q=" + urlquote("sysinfo:sleep 60000"))
        self.assertEqual(r.status, 504)
        self.assertEqual((r.json()["status"], r.json()["timeout"]), ("timeout", True))
        # A query still waiting when the gateway stops gets an answer, and the
        # gateway still ends cleanly.
        result = {}

        def ask():
            result["r"] = self.request("/api/query?q=" + urlquote("sysinfo:sleep 50000"))

        asker = threading.Thread(target=ask)
        asker.start()
        asks.wait_for("sleep 50000")
        self.stop_web()
        asker.join(WAIT)
        self.assertEqual(result["r"].status, 503)

def urlquote(text):
    from urllib.parse import quote
    return quote(text, safe="")


class Metrics(WebTest):
    def test_promtool_accepts_the_metrics(self):
        if PROMTOOL is None:
            self.skipTest("no promtool (Debian: apt-get install prometheus)")
        self.start_web()
        self.wait_for_run(2)
        self.request("/nothing")  # a 404 in the request counters
        text = self.request("/metrics").body.decode()
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                               capture_output=True, timeout=WAIT)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertRegex(text, r'kel_web_entry_value\{entry="1",label="uptime"\} \d+\n')
        self.assertIn('kel_web_entry_status{entry="5",label="missing",status="not-sent"} 1\n',
                      text)
        self.assertIn('kel_web_entry_status{entry="7",label="slow",status="timeout"} 1\n', text)
        self.assertIn('kel_web_http_requests_total{code="404"} 1\n', text)
        self.assertNotRegex(text, r'kel_web_entry_value\{[^}]*label="(host|markup)"')
        runs = int(re.search(r"^kel_web_runs_total (\d+)$", text, re.M).group(1))
        ok = int(re.search(r'^kel_web_queries_total\{status="ok"\} (\d+)$', text, re.M).group(1))
        self.assertGreaterEqual(runs, 2)
        self.assertEqual(ok, 4 * runs)
        self.stop_web()

    def test_labels_are_escaped(self):
        labels = ['quote "q" \\ back', "dir\\temp\\n", "temp °C", "tab\there"]
        self.table = "".join(f"{label} = sysinfo:uptime\n" for label in labels)
        with open(self.table_path, "w") as out:
            out.write(self.table)
        self.start_web()
        text = self.request("/metrics").body.decode()
        # Each series' label reads back, with the format's escapes, as the
        # entry's own label.
        found = re.findall(r'^kel_web_entry_value\{entry="\d+",label="((?:[^"\\]|\\.)*)"\}',
                           text, re.M)
        unescape = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}
        self.assertEqual([re.sub(r"\\.", lambda m: unescape[m.group(0)], f) for f in found],
                         labels, text)
        if PROMTOOL is not None:
            check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                                   capture_output=True, timeout=WAIT)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.stop_web()


class Security(WebTest):
    def test_headers_paths_and_methods(self):
        self.start_web()
        cases = [
            # method, path, status
            ("GET", "/", 200),
            ("GET", "/app.js", 200),
            ("GET", "/api/table", 200),
            ("HEAD", "/metrics", 200),
            ("GET", "/nothing", 404),
            ("GET", "/../etc/passwd", 404),
            ("GET", "/%2e%2e/%2e%2e/etc/passwd", 404),
            ("GET", "/app.js/../index.html", 404),
            ("GET", "/index.html", 404),
            ("GET", "//app.js", 404),
            ("GET", "/%00", 404),
            ("GET", "/app.js%00.html", 404),
            ("GET", "/api/table%00", 404),
            ("PUT", "/api/table", 405),
            ("DELETE", "/", 405),
            ("POST", "/api/table", 405),
            ("OPTIONS", "/", 405),
        ]
        for method, path, status in cases:
            with self.subTest(f"{method} {path}"):
                r = self.request(path, method=method)
                self.assertEqual(r.status, status)
                self.assertEqual(r.headers["content-security-policy"], "default-src 'self'")
                self.assertEqual(r.headers["x-content-type-options"], "nosniff")
        page = self.request("/").body.decode()
        self.assertNotRegex(page, r"<script(?![^>]*\bsrc=)", "no inline script")
        self.assertNotIn("//", re.sub(r"http://www\.w3\.org", "", page.split("<body>")[0]),
                         "nothing fetched from elsewhere")
        self.stop_web()

    def test_names_and_sites(self):
        # Without a token only loopback names and address literals are served
        # (a rebound DNS name is not), and a query sent by another site's page
        # is refused.
        self.start_web("--allow", "sysinfo:*")
        cases = [
            # headers, path, status
            ({"Host": "127.0.0.1:1"}, "/api/table", 200),
            ({"Host": "localhost"}, "/api/table", 200),
            ({"Host": "[::1]:8080"}, "/api/table", 200),
            ({"Host": "evil.example:8080"}, "/api/table", 403),
            ({"Host": "evil.example"}, "/", 403),
            ({"Sec-Fetch-Site": "cross-site"}, "/api/query?q=sysinfo:uptime", 403),
            ({"Sec-Fetch-Site": "same-site"}, "/api/query?q=sysinfo:uptime", 403),
            ({"Sec-Fetch-Site": "same-origin"}, "/api/query?q=sysinfo:uptime", 200),
            ({"Sec-Fetch-Site": "none"}, "/api/query?q=sysinfo:uptime", 200),
        ]
        for headers, path, status in cases:
            with self.subTest(headers=headers, path=path):
                self.assertEqual(self.request(path, headers=headers).status, status)
        self.stop_web()

    def test_limits(self):
        self.start_web()
        big = "a" * 64 * 1024
        r = self.request("/", headers={"X-Big": big})
        self.assertEqual(r.status, 431)
        r = self.request("/login", method="POST", body="token=" + big,
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(r.status, 413)
        self.assertEqual(self.request("/api/table").status, 200)
        self.stop_web()

    def test_slow_clients_do_not_hold_up_others(self):
        self.start_web()
        idle = []
        for i in range(20):
            s = socket.create_connection((self.host, self.port), timeout=WAIT)
            if i % 2:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # an unfinished request
            idle.append(s)
        start = time.monotonic()
        for _ in range(5):
            self.assertEqual(self.request("/api/table").status, 200)
        self.assertLess(time.monotonic() - start, 5)
        for s in idle:
            s.close()
        self.stop_web()

    def test_other_addresses_need_a_token(self):
        for listen in ("0.0.0.0:0", "[::]:0", "192.0.2.1:0"):
            with self.subTest(listen):
                r = subprocess.run([WEB, self.table_path, "--listen", listen], env=self.env,
                                   capture_output=True, text=True, timeout=WAIT)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertRegex(r.stderr, r"^kel-web: serving on .* needs --token-file\n$")
        empty = os.path.join(self.dir, "empty")
        open(empty, "w").close()
        r = subprocess.run([WEB, self.table_path, "--listen", "0.0.0.0:0", "--token-file", empty],
                           env=self.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no token", r.stderr)

    def test_token(self):
        token = "s3cret-token-for-the-test"
        path = os.path.join(self.dir, "token")
        with open(path, "w") as out:
            out.write(token + "\n")
        self.start_web("--listen", "0.0.0.0:0", "--token-file", path)
        self.host = "127.0.0.1"
        for route in ("/api/table", "/metrics", "/events", "/api/query?q=sysinfo:uptime",
                      "/app.js"):
            with self.subTest(route):
                self.assertEqual(self.request(route).status, 401)
                self.assertEqual(self.request(route, headers={
                    "Authorization": "Bearer " + token[:-1]}).status, 401)
                self.assertEqual(self.request(route, headers={
                    "Authorization": "Bearer " + token + "x"}).status, 401)
        r = self.request("/")
        self.assertEqual((r.status, r.headers["location"]), (303, "login"))
        self.assertEqual(self.request("/login").status, 200)
        self.assertEqual(self.request("/login.js").status, 200)
        ok = self.request("/api/table", headers={"Authorization": "Bearer " + token})
        self.assertEqual(ok.status, 200)
        for scheme in ("bearer ", "BEARER "):
            with self.subTest(scheme):
                self.assertEqual(self.request("/api/table", headers={
                    "Authorization": scheme + token}).status, 200)
        self.assertEqual(ok.json()["entries"][0]["label"], "uptime")

        form = {"Content-Type": "application/x-www-form-urlencoded"}
        r = self.request("/login", method="POST", body="token=wrong", headers=form)
        self.assertEqual((r.status, r.headers["location"]), (303, "login?failed"))
        self.assertNotIn("set-cookie", r.headers)
        r = self.request("/login", method="POST", body="token=" + token, headers=form)
        self.assertEqual(r.status, 303)
        cookie = r.headers["set-cookie"]
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        self.assertNotIn(token, cookie, "the cookie is a session, not the token")
        session = cookie.split(";")[0]
        self.assertEqual(self.request("/api/table", headers={"Cookie": session}).status, 200)
        self.assertEqual(self.request("/api/table", headers={"Cookie": session + "0"}).status,
                         401)
        self.stop_web()


class SseReader:
    """Reads one event stream on a thread: a list of (event, id, data)."""

    def __init__(self, host, port, headers=None):
        self.sock = socket.create_connection((host, port), timeout=WAIT)
        extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
        self.events = []
        self.raw = ""
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        data = b""
        headers_done = False
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                data += chunk
                if not headers_done:
                    if b"\r\n\r\n" not in data:
                        continue
                    head, data = data.split(b"\r\n\r\n", 1)
                    self.head = head.decode()
                    headers_done = True
                self._parse(data)
        except OSError:
            pass

    def _parse(self, data):
        # The stream is chunked: take the chunks' payloads, then the events.
        text = dechunk(data)
        events = []
        for block in text.split("\n\n")[:-1]:
            fields = {}
            for line in block.split("\n"):
                if line.startswith(":") or ": " not in line:
                    continue
                key, value = line.split(": ", 1)
                fields[key] = value
            if "event" in fields:
                events.append((fields["event"], int(fields["id"]), json.loads(fields["data"])))
        with self.cond:
            self.events = events
            self.raw = text
            self.cond.notify_all()

    def wait_for_text(self, text, count):
        """The stream so far, once text has come count times."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.raw.count(text) >= count, timeout=WAIT):
                raise AssertionError(f"{text!r} not seen {count} times: {self.raw[-200:]!r}")
            return self.raw

    def wait_for(self, count):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.events) >= count, timeout=WAIT):
                raise AssertionError(f"{count} events expected, got {len(self.events)}")
            return list(self.events)

    def close(self):
        self.sock.close()


def dechunk(data):
    out = b""
    while True:
        line_end = data.find(b"\r\n")
        if line_end < 0:
            break
        size = int(data[:line_end].split(b";")[0] or b"0", 16)
        if size == 0 or len(data) < line_end + 2 + size + 2:
            break
        out += data[line_end + 2:line_end + 2 + size]
        data = data[line_end + 2 + size + 2:]
    return out.decode()


class Events(WebTest):
    table = """uptime = sysinfo:uptime
host   = sysinfo:hostname
time   = sysinfo:time
"""

    def test_snapshot_then_changes(self):
        self.start_web()
        reader = SseReader(self.host, self.port)
        events = reader.wait_for(4)
        self.assertIn("text/event-stream", reader.head)
        kind, ident, snapshot = events[0]
        self.assertEqual(kind, "snapshot")
        # The snapshot is the run's object, as /api/table has it, with the
        # table's name and the charts' history added.
        self.assertEqual(ident, snapshot["run"])
        self.assertEqual([e["label"] for e in snapshot["entries"]], ["uptime", "host", "time"])
        self.assertLessEqual({"run", "time", "duration", "ok", "failed", "entries", "table",
                              "history"}, set(snapshot))
        history = snapshot["history"]
        self.assertEqual(len(history["values"]), 3)
        self.assertIsNone(history["values"][1], "no chart for a text")
        self.assertEqual(len(history["values"][0]), len(history["times"]))
        self.assertEqual(history["times"], sorted(history["times"]))
        for kind, ident, run in events[1:]:
            self.assertEqual(kind, "run")
            self.assertEqual(run["run"], ident)
            # The host name never changes: it is in the snapshot only.
            self.assertNotIn(1, [e["index"] for e in run["entries"]])
            self.assertRegex(run["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            for e in run["entries"]:
                self.assertEqual(e["label"], snapshot["entries"][e["index"]]["label"])
                self.assertIn(e["status"], ("ok", "no-value", "error", "timeout", "not-sent",
                                            "skipped"))
        self.assertEqual([ident for _, ident, _ in events[1:4]],
                         list(range(snapshot["run"] + 1, snapshot["run"] + 4)))
        reader.close()

        # A reconnect (the browser sends the last id) starts with a snapshot.
        again = SseReader(self.host, self.port, {"Last-Event-ID": str(events[-1][1])})
        kind, ident, data = again.wait_for(1)[0]
        self.assertEqual(kind, "snapshot")
        self.assertGreaterEqual(ident, events[-1][1])
        again.close()
        self.stop_web()

    def test_idle_streams_hear_a_comment(self):
        # No run is due for 100 s: the stream still gets a comment line every
        # --keep-alive, and nothing else.
        self.start_web("--interval", "100", "--keep-alive", "0.2")
        reader = SseReader(self.host, self.port)
        text = reader.wait_for_text(": keep-alive\n\n", 3)
        self.assertEqual([kind for kind, _, _ in reader.events], ["snapshot"])
        self.assertTrue(text.startswith("retry: 2000\n\nevent: snapshot\n"), text[:40])
        reader.close()
        self.stop_web()

    def test_status_change_is_an_event(self):
        self.start_web()
        reader = SseReader(self.host, self.port)
        reader.wait_for(1)
        self.service.send_signal(signal.SIGTERM)
        self.service.wait(timeout=WAIT)
        # The first entry finds no service; the others of that addressee are
        # skipped in the same run. Each keeps its last value, now stale.
        deadline = time.monotonic() + WAIT
        while True:
            events = reader.wait_for(len(reader.events) + 1)
            changes = {e["label"]: e for _, _, run in events[1:] for e in run["entries"]}
            if changes.get("host", {}).get("status") == "skipped":
                break
            self.assertLess(time.monotonic(), deadline, changes)
        self.assertEqual(changes["uptime"]["status"], "not-sent")
        for label in ("uptime", "host"):
            self.assertTrue(changes[label]["stale"])
            self.assertIsNotNone(changes[label]["value"], "the last value is kept")
        reader.close()
        self.service = self.start_sysinfo()
        self.stop_web()

    def test_many_clients_cost_no_queries(self):
        # The service logs every query it gets: with 40 clients on the stream
        # it still gets one query per entry and run.
        asks = self.verbose_service()
        self.start_web()
        readers = [SseReader(self.host, self.port) for _ in range(40)]
        for reader in readers:
            reader.wait_for(3)
        for _ in range(5):
            self.request("/api/table")
        metrics = self.request("/metrics").body.decode()
        runs = int(re.search(r"^kel_web_runs_total (\d+)$", metrics, re.M).group(1))
        for reader in readers:
            reader.close()
        self.stop_web()
        per_query = {q: asks.count(q) for q in ("uptime", "hostname", "time")}
        # A run may have begun between the metrics and the stop.
        self.assertIn(per_query["uptime"], (runs, runs + 1), per_query)
        self.assertLessEqual(max(per_query.values()) - min(per_query.values()), 1, per_query)
        self.assertEqual(asks.total(), sum(per_query.values()))


class Browser(WebTest):
    table = f"""uptime  = sysinfo:uptime
time    = sysinfo:time
markup  = sysinfo:echo {MARKUP}
missing = nobody:uptime
huge    = sysinfo:echo 1e400
"""

    def setUp(self):
        super().setUp()
        if chromium.find_chromium() is None:
            self.skipTest("no chromium (Debian: apt-get install chromium)")

    def test_page_shows_the_table_live(self):
        self.start_web()
        with chromium.Chromium.start() as browser:
            page = browser.open(f"http://{self.host}:{self.port}/")
            page.wait_for("document.querySelectorAll('#entries tr').length === 5")
            cells = page.evaluate("""Array.from(document.querySelectorAll('#entries tr')).map(
                tr => [tr.cells[0].textContent, tr.cells[1].textContent,
                       tr.querySelector('.status').textContent,
                       tr.querySelector('.reason').textContent])""")
            self.assertEqual([row[0] for row in cells], ["uptime", "time", "markup", "missing",
                                                    "huge"])
            self.assertEqual(cells[2], ["markup", MARKUP, "ok", ""], "markup shown as text")
            self.assertEqual(cells[3][2:], ["not-sent", "no service 'nobody' (is it running?)"])
            self.assertRegex(cells[0][1], r"^\d+$")
            self.assertEqual(page.evaluate("document.querySelectorAll('#entries img').length"), 0)
            self.assertTrue(page.evaluate(
                "document.querySelector('#entries tr:nth-child(4)').classList.contains('stale')"))
            # The time changes every second: the page shows the new value and
            # marks the row, without a reload.
            first = cells[1][1]
            page.wait_for(f"document.querySelector('#entries tr:nth-child(2) td.value')"
                          f".textContent !== {json.dumps(first)}")
            page.wait_for("document.querySelector('#entries tr:nth-child(2)')"
                          ".classList.contains('changed')")
            # A chart for the number once it has two points.
            page.wait_for("document.querySelector('#entries tr:nth-child(1) polyline')"
                          ".getAttribute('points').split(' ').length >= 2")
            # A value past the range of a double is text, as in the metrics.
            self.assertEqual(page.evaluate(
                "document.querySelector('#entries tr:nth-child(5) polyline')"
                ".getAttribute('points')"), "")
            self.assertEqual(page.evaluate("document.getElementById('connection').textContent"),
                             "live")
            browser.pump(0.2)
            self.assertEqual(page.dialogs, [], "no script of a value ran")
            violations = [m for m in page.console if "Content Security Policy" in str(m)]
            self.assertEqual(violations, [])
            errors = [m for m in page.console if m.get("level") == "error"]
            self.assertEqual(errors, [], "no request of the page failed")
            shot = os.environ.get("KEL_WEB_SCREENSHOT")
            if shot:
                page.screenshot(shot)
        self.stop_web()

    def test_document_at_load_has_the_table(self):
        # A copy of the document taken at the load event (--dump-dom) already
        # shows the last run, the markup as text.
        self.start_web()
        dom = chromium.dump_dom(f"http://{self.host}:{self.port}/")
        self.assertIn('<td class="value" title="">&lt;img src=x onerror=alert(1)&gt;</td>', dom)
        self.assertNotIn("<img", dom)
        self.assertRegex(dom, r'<tr data-index="3" data-status="not-sent"[^>]*>')
        self.assertRegex(dom, r'<td class="label" title="sysinfo:uptime">uptime</td>'
                              r'<td class="value" title="">\d+</td>')
        self.stop_web()

    def test_login_with_a_token(self):
        token = "browser-token-0123456789"
        path = os.path.join(self.dir, "token")
        with open(path, "w") as out:
            out.write(token)
        self.start_web("--token-file", path)
        with chromium.Chromium.start() as browser:
            page = browser.open(f"http://{self.host}:{self.port}/")
            page.wait_for("document.getElementById('token') !== null")
            page.evaluate(f"document.getElementById('token').value = {json.dumps(token)};"
                          "document.querySelector('form').submit(); true")
            page.wait_for("document.querySelectorAll('#entries tr').length === 5")
            self.assertEqual(page.evaluate("document.cookie"), "", "the cookie is HttpOnly")
            browser.pump(0.2)
            errors = [m for m in page.console if m.get("level") == "error"]
            self.assertEqual(errors, [], "no request of either page failed")
            # A gateway started again does not know the page's session: the
            # page goes back to its sign-in form rather than wait for ever on
            # a stream that is refused.
            port = self.port
            self.stop_web()
            self.start_web("--token-file", path, "--listen", f"127.0.0.1:{port}")
            page.wait_for("document.getElementById('token') !== null")
        self.stop_web()


class Cli(WebTest):
    def test_help_and_usage_errors(self):
        r = subprocess.run([WEB, "--help"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("Usage: kel-web TABLE", r.stdout)
        self.assertLess(max(len(line) for line in r.stdout.splitlines()), 80)
        cases = [
            ([], r"exactly one TABLE"),
            ([self.table_path, "--interval", "0"], r"--interval"),
            ([self.table_path, "--listen", "nowhere"], r"--listen"),
            ([self.table_path, "--listen", "127.0.0.1:99999"], r"port"),
            ([self.table_path, "--bogus"], r"unknown option '--bogus'"),
            ([os.path.join(self.dir, "none.table")], r"none\.table"),
        ]
        for args, error in cases:
            with self.subTest(args):
                r = subprocess.run([WEB] + args, env=self.env, capture_output=True, text=True,
                                   timeout=WAIT)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertRegex(r.stderr, error)
                self.assertEqual(r.stderr.count("\n"), 1)

    def test_port_in_use(self):
        self.start_web()
        r = subprocess.run([WEB, self.table_path, "--listen", f"127.0.0.1:{self.port}"],
                           env=self.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"127.0.0.1:{self.port}", r.stderr)
        self.stop_web()


def main():
    global WEB, SYSINFO, PROMTOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--sysinfo", required=True)
    parser.add_argument("--promtool")
    args, rest = parser.parse_known_args()
    WEB, SYSINFO = args.web, args.sysinfo
    PROMTOOL = args.promtool or shutil.which("promtool")
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
