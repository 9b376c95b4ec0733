#!/usr/bin/env python3
"""End-to-end tests of the developer tools: kel-mock, kelquery --record and
kelquery --monitor, each on real processes in a runtime directory of its own.

usage: devtools_test.py --kelquery PATH --sysinfo PATH --mock PATH [--emulator WORD]... [TestClass...]
"""

import argparse
import json
import os
import queue
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KELQUERY = None
SYSINFO = None
MOCK = None
EMULATOR = []
TICK_MS = 200  # 25 ticks: a reply times out after 5 s
SHORT_TICK_MS = 40  # for the cases that wait for a timeout: 1 s
WAIT = 30  # seconds any single step may take before a test gives up


class LineReader:
    """Reads a pipe line by line on a thread, so that a test waits for a line
    against a deadline instead of sleeping."""

    def __init__(self, pipe):
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for line in iter(pipe.readline, ""):
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern, timeout=WAIT):
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s: {seen}")
            if line is None:
                raise AssertionError(f"end of output before {pattern!r}: {seen}")
            seen.append(line)
            if re.search(pattern, line):
                return line


class DevToolTest(unittest.TestCase):
    def setUp(self):
        self.rundir = tempfile.mkdtemp(prefix="kel-devtools-")
        self.addCleanup(shutil.rmtree, self.rundir, True)
        self.env = dict(os.environ, KEL_RUNTIME_DIR=self.rundir, KEL_TIMER_TICK_MS=str(TICK_MS))
        self.env.pop("KEL_SLAB_REPORT", None)
        self.procs = []
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.wait(timeout=WAIT)
            for pipe in (proc.stdout, proc.stderr):
                if pipe:
                    pipe.close()

    def write(self, name, text):
        path = os.path.join(self.rundir, "..", os.path.basename(self.rundir) + "-" + name)
        path = os.path.normpath(path)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        return path

    def start(self, args, ready):
        """Starts a service, waits for its line on stdout matching ready."""
        proc = subprocess.Popen(EMULATOR + args, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        proc.out = LineReader(proc.stdout)
        proc.err = LineReader(proc.stderr)
        proc.out.wait_for(ready)
        return proc

    def start_mock(self, name, path):
        return self.start([MOCK, "--verbose", name, path], rf"^kel-mock: serving '{name}'")

    def start_sysinfo(self, name="sysinfo"):
        return self.start([SYSINFO, "--name", name], rf"^kel-sysinfo: serving '{name}'")

    def stop(self, proc, name):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        self.assertFalse(os.path.exists(os.path.join(self.rundir, name)), "socket removed")

    def kelquery(self, *args, tick=None, timeout=WAIT * 4):
        env = dict(self.env)
        if tick is not None:
            env["KEL_TIMER_TICK_MS"] = str(tick)
        return subprocess.run(EMULATOR + [KELQUERY] + list(args), env=env, text=True,
                              capture_output=True, timeout=timeout)

    def query_json(self, query, tick=None):
        started = time.monotonic()
        r = self.kelquery("--json", query, tick=tick)
        elapsed = time.monotonic() - started
        self.assertTrue(r.stdout, f"no JSON for {query}: {r.stderr}")
        return r.returncode, json.loads(r.stdout), elapsed


ANSWERS = r"""# every kind of answer kel-mock gives
query hostname
value 1 device-7

query several
value 1 one
value 2 two, state 2
value 0 state 0 is no value
value -5 broken sensor

query split
value 1 first part
part 300ms
value 1 second part
value 1 also second
part
value 1 third part

query slow
delay 400ms
value 1 late

query hang
silent

query half
value 1 never completed
silent

query empty

query escaped text\x20
value 1 tab\there\nnew line \\ backslash \xc3\xa9

match mem.*
value 1 4096

query turns
value 1 first
query turns
value 1 second
""" + "query too long\nvalue 1 " + "x" * 65535 + "\n"


class Mock(DevToolTest):
    def test_answer_kinds(self):
        self.start_mock("mock", self.write("answers", ANSWERS))
        cases = [
            # query, exit code, values as (state, content), timed out, least seconds, tick
            ("hostname", 0, [(1, "device-7")], False, 0, None),
            ("several", 0, [(1, "one"), (2, "two, state 2"), (0, "state 0 is no value"),
                            (-5, "broken sensor")], False, 0, None),
            ("split", 0, [(1, "first part"), (1, "second part"), (1, "also second"),
                          (1, "third part")], False, 0.3, None),
            ("slow", 0, [(1, "late")], False, 0.4, None),
            ("hang", 1, [], True, 1.0, SHORT_TICK_MS),
            ("half", 1, [], True, 1.0, SHORT_TICK_MS),
            ("empty", 1, [], False, 0, None),
            ("escaped text ", 0, [(1, "tab\there\nnew line \\ backslash \u00e9")], False, 0, None),
            ("mem.free", 0, [(1, "4096")], False, 0, None),
            ("mem", 1, [(-1, "unknown query")], False, 0, None),
            ("nonsense", 1, [(-1, "unknown query")], False, 0, None),
            ("turns", 0, [(1, "first")], False, 0, None),
            ("turns", 0, [(1, "second")], False, 0, None),
            ("turns", 0, [(1, "first")], False, 0, None),
            # A value that fits the file but not a datagram is refused, not a timeout.
            ("too long", 1, [(-1, "the answer holds a value too long for one datagram")], False,
             0, SHORT_TICK_MS),
        ]
        for query, code, values, timed_out, least, tick in cases:
            with self.subTest(query):
                rc, reply, elapsed = self.query_json("mock:" + query, tick=tick)
                self.assertEqual(rc, code)
                self.assertEqual([(v["state"], v["content"]) for v in reply["values"]], values)
                self.assertEqual(reply["timeout"], timed_out)
                self.assertGreaterEqual(elapsed, least)

    def test_parts_and_pauses_as_sent(self):
        # The recorder sees each part on its own, with the time before it.
        self.start_mock("mock", self.write("answers", ANSWERS))
        r = self.kelquery("--record", "-", "mock:split", "mock:slow")
        self.assertEqual(r.returncode, 0, r.stderr)
        body = [l for l in r.stdout.splitlines() if l and not l.startswith("#")]
        # A delay of a millisecond or two before the first part, or between two
        # parts sent back to back, is the service's own latency.
        shape = [re.sub(r"^part \d{1,2}ms$", "part", l) for l in body]
        shape = [re.sub(r"\d+ms", "T", l) for l in shape]
        shape = [l for i, l in enumerate(shape) if not (l == "delay T" and i == 1)]
        self.assertEqual(shape, ["query split", "value 1 first part", "part T",
                                 "value 1 second part", "value 1 also second", "part",
                                 "value 1 third part", "query slow", "delay T", "value 1 late"])
        pause = re.search(r"^part (\d+)ms$", r.stdout, re.M)
        delay = re.search(r"^query slow\ndelay (\d+)ms$", r.stdout, re.M)
        # Measured between arrivals, so a few ms less when the first part
        # took longer on its way than the second.
        self.assertGreaterEqual(int(pause.group(1)), 290)
        self.assertGreaterEqual(int(delay.group(1)), 400)

    def test_reload(self):
        path = self.write("answers", "query q\nvalue 1 old\n")
        proc = self.start_mock("mock", path)
        self.assertEqual(self.kelquery("mock:q").stdout, "old\n")
        bad = [
            # file text, line, reason
            ("query q\nvalue 1 new\nvalue one\n", 3, r"'value' wants a state"),
            ("value 1 x\n", 1, r"'value' before any 'query'"),
            ("query q\n\nfrobnicate\n", 3, r"unknown keyword 'frobnicate'"),
            ("query q\ndelay soon\n", 2, r"'delay' wants a time"),
            ("query q\nvalue 1 x\ndelay 5\n", 3, r"'delay' comes once, before"),
            ("query q\nsilent\nvalue 1 x\n", 3, r"after 'silent'"),
            ("query q\nvalue 1 a\\qb\n", 2, r"unknown escape"),
            ("query q\nvalue 1 a\x01b\n", 2, r"control character 0x01"),
            ("query q\nvalue 99999999999 x\n", 2, r"'value' wants a state"),
            ("match\n", 1, r"'match' wants a glob"),
        ]
        for text, line, reason in bad:
            with self.subTest(reason):
                with open(path, "w") as f:
                    f.write(text)
                proc.send_signal(signal.SIGHUP)
                proc.err.wait_for(rf"^kel-mock: {re.escape(path)}:{line}: .*{reason}.*; the "
                                  "previous answers stay$")
                self.assertEqual(self.kelquery("mock:q").stdout, "old\n")
        with open(path, "w") as f:
            f.write("query q\nvalue 1 new\n")
        proc.send_signal(signal.SIGHUP)
        proc.err.wait_for(r"^kel-mock: reloaded .*: 1 answers$")
        self.assertEqual(self.kelquery("mock:q").stdout, "new\n")
        os.unlink(path)
        proc.send_signal(signal.SIGHUP)
        proc.err.wait_for(r"No such file or directory; the previous answers stay$")
        self.assertEqual(self.kelquery("mock:q").stdout, "new\n")
        # A pipe in the file's place is not opened: that would block the service.
        os.mkfifo(path)
        proc.send_signal(signal.SIGHUP)
        proc.err.wait_for(r": not a regular file; the previous answers stay$")
        self.assertEqual(self.kelquery("mock:q").stdout, "new\n")
        self.stop(proc, "mock")

    def test_answer_under_way_survives_a_reload(self):
        path = self.write("answers", "query q\nvalue 1 a\npart 500ms\nvalue 1 b\n")
        proc = self.start_mock("mock", path)
        client = subprocess.Popen(EMULATOR + [KELQUERY, "mock:q"], env=self.env, text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(client)
        proc.err.wait_for(r"asks 'q'")
        with open(path, "w") as f:
            f.write("query q\nvalue 1 other\n")
        proc.send_signal(signal.SIGHUP)
        proc.err.wait_for(r"reloaded")
        out, _ = client.communicate(timeout=WAIT)
        self.assertEqual((client.returncode, out), (0, "a\nb\n"))

    def test_refused_at_start(self):
        cases = [
            (["mock"], r"^kel-mock: want a service NAME and an answer FILE"),
            (["a/b", "/dev/null"], r"^kel-mock: 'a/b' is not a valid service name"),
            (["mock", "/nonexistent/answers"], r"^kel-mock: /nonexistent/answers: No such file"),
            (["mock", self.write("bad", "query x\nvalue 1 ok\nvalue\n")],
             r"^kel-mock: .*bad:3: 'value' wants a state"),
        ]
        for args, message in cases:
            with self.subTest(args):
                r = subprocess.run(EMULATOR + [MOCK] + args, env=self.env, text=True,
                                   capture_output=True, timeout=WAIT)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertRegex(r.stderr, message)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertEqual(os.listdir(self.rundir), [])

    def test_help(self):
        r = subprocess.run(EMULATOR + [MOCK, "--help"], env=self.env, text=True,
                           capture_output=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("Usage: kel-mock"))
        for line in r.stdout.splitlines():
            self.assertLess(len(line), 80, line)


class Record(DevToolTest):
    QUERIES = ["hostname", "keys", "all", "echo a\\b\tc ", "count 5000", "count 0", "nonsense"]

    def replies(self, service):
        out = {}
        for q in self.QUERIES:
            rc, reply, _ = self.query_json(f"{service}:{q}")
            values = [(v["state"], v["content"]) for v in reply["values"]]
            # "all" holds the clock and the uptime, which move between two runs.
            if q == "all":
                values = [(s, c.split("=")[0]) for s, c in values]
            out[q] = (rc, values)
        return out

    def test_record_then_replay(self):
        sysinfo = self.start_sysinfo()
        path = os.path.join(self.rundir + "-answers")
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        r = self.kelquery("--record", path, *["sysinfo:" + q for q in self.QUERIES])
        # "nonsense" gets no usable value: exit 1, yet it is recorded.
        self.assertEqual(r.returncode, 1, r.stderr)
        expected = self.replies("sysinfo")
        self.stop(sysinfo, "sysinfo")
        with open(path) as f:
            text = f.read()
        # (A delay of a millisecond or so before an answer is the service's latency.)
        self.assertTrue(re.search(r"\n# sysinfo:hostname\nquery hostname\n(delay \w+\n)?value 1 ",
                                  text), text[:500])
        self.assertTrue(re.search(r"\nquery count 0\n(delay \w+\n)?\n", text))  # no value
        self.start_mock("mocked", path)
        self.assertEqual(self.replies("mocked"), expected)

    def test_record_a_table(self):
        self.start_sysinfo()
        table = self.write("table", "up = sysinfo:uptime\nsysinfo:echo x\n")
        r = self.kelquery("--record", "-", "--watch", "--interval", "0.05", "--count", "3", table)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(re.findall(r"^query (.*)$", r.stdout, re.M), ["uptime"] * 3 + ["echo x"] * 3)
        # A recording of a table is served in turn, one run after another.
        answers = self.write("answers", r.stdout)
        self.start_mock("mocked", answers)
        recorded = re.findall(r"^query uptime\n(?:delay \w+\n)?value 1 (\d+)$", r.stdout, re.M)
        served = [self.kelquery("mocked:uptime").stdout.strip() for _ in range(3)]
        self.assertEqual(served, recorded)

    def test_timeout_and_failures(self):
        self.start_sysinfo()
        r = self.kelquery("--record", "-", "sysinfo:sleep 3000", "nosuch:x", "sysinfo:hostname",
                          tick=SHORT_TICK_MS)
        self.assertEqual(r.returncode, 3)
        timeout = f"{SHORT_TICK_MS * 25 / 1000:g}"
        self.assertRegex(r.stderr, rf"sysinfo:sleep 3000: no reply within {timeout} s "
                         r"\(recorded as silent\)")
        self.assertRegex(r.stderr, r"no service 'nosuch'")
        self.assertRegex(r.stdout, r"query sleep 3000\nsilent\n")
        self.assertRegex(r.stdout, r"query hostname\n(delay \w+\n)?value 1 ")
        self.assertNotIn("query x", r.stdout)
        # A file that cannot be written fails, and leaves nothing behind.
        r = self.kelquery("--record", "/nonexistent/dir/answers", "sysinfo:hostname")
        self.assertEqual(r.returncode, 3)
        self.assertRegex(r.stderr, r"cannot write /nonexistent/dir/answers")


class Monitor(DevToolTest):
    def start_monitor(self, *args):
        proc = subprocess.Popen(EMULATOR + [KELQUERY, "--monitor"] + list(args), env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        proc.out = LineReader(proc.stdout)
        proc.err = LineReader(proc.stderr)
        proc.err.wait_for(rf"^kelquery: monitoring {re.escape(self.rundir)}$")
        return proc

    def records_until(self, monitor, trans_done):
        """JSON records of monitor until one satisfies trans_done."""
        records = []
        while True:
            records.append(json.loads(monitor.out.wait_for(r"^\{")))
            if trans_done(records[-1]):
                return records

    def test_two_monitors_see_a_query_and_every_part(self):
        first = self.start_monitor("--json")
        second = self.start_monitor("--json", "sys*")
        plain = self.start_monitor()
        self.start_sysinfo()
        self.assertEqual(self.kelquery("sysinfo:all").returncode, 0)
        # The end marker: everything of "all" was shown before its reply.
        self.assertEqual(self.kelquery("sysinfo:echo end\x01").returncode, 0)
        is_end = lambda r: r.get("kind") == "reply" and r["values"][0]["content"] == "end\x01"
        for monitor in (first, second):
            with self.subTest(monitor.args):
                records = self.records_until(monitor, is_end)
                query = records[0]
                self.assertEqual((query["kind"], query["type"], query["state"], query["query"],
                                  query["addressee"]), ("query", 9, 1, "all", "sysinfo"))
                self.assertRegex(query["sender"], r"^extern\.\d+\.\d+$")
                parts = [r for r in records if r.get("trans_id") == query["trans_id"]][1:]
                # Each datagram once, though both of its ends sent a copy.
                self.assertEqual([(p["kind"], p["state"], p["sender"], p["addressee"]) for p in parts],
                                 [("reply", 3, "sysinfo", query["sender"])] * 5 +
                                 [("reply", 2, "sysinfo", query["sender"])])
                self.assertEqual([p["values"][0]["content"].split("=")[0] for p in parts],
                                 ["uptime", "load", "mem.total", "mem.free", "time", "hostname"])
                self.assertEqual(len(records), 7 + 2)
        # Plain lines: who to whom, type and state; values escaped.
        plain.out.wait_for(r"^\d\d:\d\d:\d\d\.\d{3} [+-]\d{4} extern\.\d+\.\d+ → sysinfo query "
                           r"[0-9a-f]{32}-\d+ state 1: all$")
        plain.out.wait_for(r" sysinfo → extern\.\S+ reply \S+ state 2 \(last\), 1 value$")
        plain.out.wait_for(r"^    1 end\\x01$")
        # A filter that names nothing here shows nothing.
        quiet = self.start_monitor("--json", "other")
        self.assertEqual(self.kelquery("sysinfo:uptime").returncode, 0)
        self.assertEqual(self.kelquery("nosuch:x").returncode, 3)
        first.out.wait_for(r'"addressee": "nosuch".*"error": "No such file or directory"')
        quiet.send_signal(signal.SIGINT)
        quiet.err.wait_for(r"^kelquery: monitor: 0 datagrams shown, 0 copies lost$")
        self.assertEqual(quiet.wait(timeout=WAIT), 130)

    def test_a_stopped_monitor_does_not_slow_the_traffic(self):
        self.start_sysinfo()
        queries = ["sysinfo:echo x"] * 10000

        def loop():
            started = time.monotonic()
            r = self.kelquery(*queries)
            self.assertEqual((r.returncode, r.stdout.count("x\n")), (0, 10000), r.stderr[-500:])
            return time.monotonic() - started

        unwatched = loop()
        monitor = self.start_monitor("--json")
        monitor.send_signal(signal.SIGSTOP)
        stopped = loop()
        # Blocking on the stopped monitor would take seconds per query.
        self.assertLess(stopped, unwatched * 3 + 3, (unwatched, stopped))
        monitor.send_signal(signal.SIGCONT)
        self.assertEqual(self.kelquery("sysinfo:echo after").returncode, 0)
        lost = json.loads(monitor.out.wait_for(r'"lost": '))["lost"]
        # The client alone copies two datagrams per query; what its
        # connection's buffer took before it was full is not lost.
        self.assertGreater(lost, 15000)
        # Killed, it cannot detach: the traffic goes on, and a new monitor
        # takes the slot over.
        monitor.kill()
        monitor.wait(timeout=WAIT)
        self.assertEqual(self.kelquery(*queries[:100]).returncode, 0)
        again = self.start_monitor("--json")
        self.assertEqual(self.kelquery("sysinfo:echo again").returncode, 0)
        again.out.wait_for(r'"content": "again"')

    def test_a_table_that_others_may_write_is_not_used(self):
        # Whoever may write the table decides which slots endpoints copy to:
        # a table open to others is left alone by monitors and endpoints alike.
        table = os.path.join(self.rundir, ".monitor")
        with open(table, "wb") as f:
            f.write(struct.pack("<IIIIQ", 1, 1, os.getpid(), 1, 0).ljust(4096, b"\0"))
        os.chmod(table, 0o666)
        r = self.kelquery("--monitor", timeout=WAIT)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("not a plain file of this user that only it may write", r.stderr)
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as listener:
            listener.bind(os.path.join(self.rundir, ".monitor.0"))
            listener.listen(8)
            self.start_sysinfo()
            self.assertEqual(self.kelquery("sysinfo:echo x").returncode, 0)
            # Copies are sent as the datagrams go: a connection would be queued
            # by the time the reply has come.
            readable, _, _ = select.select([listener], [], [], 0.5)
            self.assertEqual(readable, [], "an endpoint copied its traffic by that table")

    def test_files_are_private_and_bad_copies_are_shown_as_such(self):
        monitor = self.start_monitor("--json")
        self.start_sysinfo()
        sockets = [n for n in os.listdir(self.rundir) if n.startswith(".monitor.")]
        self.assertEqual(len(sockets), 1)
        path = os.path.join(self.rundir, sockets[0])
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.join(self.rundir, ".monitor")).st_mode & 0o777, 0o600)
        # The monitor's socket is no endpoint.
        self.assertEqual(self.kelquery("--list").stdout, "sysinfo\tlive\n")
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.connect(path)
            s.send(b"KM1 S 0\ngarbage that is no datagram")
            s.send(b"not a copy at all")
        self.assertEqual(self.kelquery("sysinfo:echo fine").returncode, 0)
        record = json.loads(monitor.out.wait_for(r"^\{"))
        self.assertTrue(record.get("malformed"), record)
        monitor.out.wait_for(r'"content": "fine"')


def main():
    global KELQUERY, SYSINFO, MOCK, EMULATOR, TICK_MS, SHORT_TICK_MS, WAIT
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelquery", required=True)
    parser.add_argument("--sysinfo", required=True)
    parser.add_argument("--mock", required=True)
    parser.add_argument("--emulator", action="append", default=[])
    args, rest = parser.parse_known_args()
    KELQUERY, SYSINFO, MOCK, EMULATOR = args.kelquery, args.sysinfo, args.mock, args.emulator
    if EMULATOR:
        TICK_MS, SHORT_TICK_MS, WAIT = TICK_MS * 2, SHORT_TICK_MS * 2, WAIT * 3
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
