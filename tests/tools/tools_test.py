#!/usr/bin/env python3
"""End-to-end tests of kelquery and kel-sysinfo.

Each test starts a real kel-sysinfo in a runtime directory of its own, drives
the kelquery binary against it and stops the service again, checking that its
socket is gone.

usage: tools_test.py --kelquery PATH --sysinfo PATH [--emulator WORD]... [TestClass...]
"""

import argparse
import base64
import json
import os
import pty
import queue
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KELQUERY = None
SYSINFO = None
EMULATOR = []
# Timer tick for the client in ms: 25 ticks make the library's reply timeout.
# Generous, and more so under an emulator.
TICK_MS = 200
LONG_TICK_MS = 1000
WAIT = 30  # seconds any single step may take before a test gives up

# What KEL_SLAB_REPORT=1 prints at exit when every block was released.
NO_BLOCKS = "kel_slab: 0 blocks alive\n"

ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


class LineReader:
    """Reads a pipe line by line on a thread, so a test can wait for a line
    against a deadline instead of sleeping."""

    def __init__(self, pipe):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for line in iter(pipe.readline, ""):
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern, timeout=WAIT):
        """The first line matching pattern; fails on end of file or timeout."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s: {seen}")
            if line is None:
                raise AssertionError(f"end of output before {pattern!r}: {seen}")
            seen.append(line)
            if re.search(pattern, line):
                return line


class ToolTest(unittest.TestCase):
    """A private runtime directory and a running kel-sysinfo for every test."""

    start_service = True

    def setUp(self):
        self.rundir = tempfile.mkdtemp(prefix="kel-tools-")
        self.addCleanup(shutil.rmtree, self.rundir, True)
        self.env = dict(os.environ, KEL_RUNTIME_DIR=self.rundir, KEL_TIMER_TICK_MS=str(TICK_MS))
        self.env.pop("KEL_SLAB_REPORT", None)
        self.services = []
        if self.start_service:
            self.service = self.start_sysinfo()

    def tearDown(self):
        for proc, _, name in self.services:
            if proc.poll() is None:
                self.stop_sysinfo(proc, name)

    def start_sysinfo(self, name="sysinfo", verbose=False):
        args = EMULATOR + [SYSINFO, "--name", name] + (["--verbose"] if verbose else [])
        proc = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        errors = LineReader(proc.stderr)
        self.services.append((proc, errors, name))
        # The service says it serves once its socket is bound.
        ready = proc.stdout.readline()
        self.assertIn(f"serving '{name}' in {self.rundir}", ready,
                      f"kel-sysinfo did not start: {ready!r}")
        self.assertTrue(os.path.exists(os.path.join(self.rundir, name)))
        proc.errors = errors
        return proc

    def stop_sysinfo(self, proc, name="sysinfo", sig=signal.SIGTERM):
        proc.send_signal(sig)
        self.assertEqual(proc.wait(timeout=WAIT), 0, "kel-sysinfo exits 0 on a signal")
        proc.stdout.close()
        proc.stderr.close()
        self.assertFalse(os.path.exists(os.path.join(self.rundir, name)),
                         "kel-sysinfo removes its socket")

    def kelquery(self, *args, tick=None, env=None, timeout=WAIT * 4):
        run_env = dict(self.env)
        if tick is not None:
            run_env["KEL_TIMER_TICK_MS"] = str(tick)
        run_env.update(env or {})
        return subprocess.run(EMULATOR + [KELQUERY] + list(args), env=run_env, text=True,
                              capture_output=True, timeout=timeout)

    def assert_one_line(self, text):
        self.assertEqual(text.count("\n"), 1, f"one line expected: {text!r}")

    def assert_only_service_socket(self):
        # A client's endpoint goes away with it.
        self.assertEqual(sorted(os.listdir(self.rundir)), ["sysinfo"])


class QueryExitCodes(ToolTest):
    def test_exit_codes(self):
        cases = [
            # name, args, exit code, stdout pattern, stderr pattern
            ("single value", ["sysinfo:uptime"], 0, r"^\d+\n$", r"^$"),
            ("several values", ["sysinfo:keys"], 0,
             r"^uptime\nload\nmem\.total\nmem\.free\ntime\nhostname\n$", r"^$"),
            ("unknown query", ["sysinfo:nonsense"], 1, r"^$",
             r"^kelquery: sysinfo:nonsense: unknown query \(state -1\)\n$"),
            ("empty reply", ["sysinfo:count 0"], 1, r"^$",
             r"^kelquery: sysinfo:count 0: the reply holds no value\n$"),
            ("usable and unknown", ["sysinfo:uptime", "sysinfo:nonsense"], 1,
             r"^sysinfo:uptime\t\d+\nsysinfo:nonsense\t-\terror\tunknown query\n$",
             r"^kelquery: sysinfo:nonsense: unknown query \(state -1\)\n$"),
            ("no colon", ["uptime"], 2, r"^$", r"^kelquery: 'uptime' is not ADDRESSEE:QUERY\n$"),
            ("bad addressee", ["a/b:uptime"], 2, r"^$",
             r"^kelquery: 'a/b' is not a valid service name: '/' is not allowed\n$"),
            ("checked before sending", ["sysinfo:uptime", "uptime"], 2, r"^$", r"ADDRESSEE"),
            ("no query", [], 2, r"^$", r"^kelquery: no query given"),
            ("unknown option", ["--bogus", "sysinfo:uptime"], 2, r"^$",
             r"^kelquery: unknown option '--bogus'"),
            ("missing argument", ["--watch", "--count"], 2, r"^$",
             r"^kelquery: option '--count' needs an argument\n$"),
            ("watch options alone", ["--count", "2", "sysinfo:uptime"], 2, r"^$", r"--watch"),
            ("no service", ["nobody:uptime"], 3, r"^$",
             r"^kelquery: nobody:uptime: no service 'nobody' \(is it running\?\)\n$"),
            ("others still asked", ["nobody:uptime", "sysinfo:echo ok"], 3,
             r"^nobody:uptime\t-\tnot-sent\tno service 'nobody' \(is it running\?\)\n"
             r"sysinfo:echo ok\tok\n$", r"^kelquery: nobody:uptime: no service 'nobody'"),
        ]
        for name, args, code, out, err in cases:
            with self.subTest(name):
                r = self.kelquery(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertRegex(r.stdout, out)
                self.assertRegex(r.stderr, err)
                if code in (2, 3) and r.stdout == "":
                    self.assert_one_line(r.stderr)
        self.assert_only_service_socket()

    def test_timeout(self):
        # 25 ticks of 10 ms: the reply, due after 3 s, comes too late.
        start = time.monotonic()
        r = self.kelquery("sysinfo:sleep 3000", tick=10)
        self.assertLess(time.monotonic() - start, 2.5, "the timeout, not the answer, ended it")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "kelquery: sysinfo:sleep 3000: no reply within 0.25 s\n")
        r = self.kelquery("--json", "sysinfo:sleep 3000", tick=10)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout), {"query": "sysinfo:sleep 3000", "status": "timeout",
                                                "values": [], "timeout": True,
                                                "error": "no reply within 0.25 s"})

    def test_signal_during_a_query(self):
        # The query is left unanswered; the client still removes its socket and
        # releases every block.
        self.stop_sysinfo(self.service)
        service = self.start_sysinfo(verbose=True)
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                proc = subprocess.Popen(EMULATOR + [KELQUERY, "sysinfo:sleep 60000"],
                                        env=dict(self.env, KEL_SLAB_REPORT="1",
                                                 KEL_TIMER_TICK_MS=str(LONG_TICK_MS * 10)),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                service.errors.wait_for(r"asks 'sleep 60000'")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=WAIT)
                self.assertEqual((proc.returncode, out, err), (128 + sig, "", NO_BLOCKS))
                self.assert_only_service_socket()

    def test_unsafe_runtime_directory(self):
        unsafe = os.path.join(self.rundir, "open")
        os.mkdir(unsafe)
        os.chmod(unsafe, 0o777)
        env = {"KEL_RUNTIME_DIR": unsafe}
        r = self.kelquery("sysinfo:uptime", env=env)
        self.assertEqual(r.returncode, 3)
        # The reason names the directory once.
        why = f"runtime directory {unsafe} is writable by group or others (mode 777)\n"
        self.assertEqual(r.stderr, "kelquery: " + why)
        r = subprocess.run(EMULATOR + [SYSINFO], env=dict(self.env, **env), text=True,
                           capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "kel-sysinfo: " + why)


    def test_a_timeout_that_cannot_be_armed_ends_with_an_error(self):
        # Known only once main() has read the arguments. A sanitizer needs
        # descriptors of its own too, and reports nonsense without them.
        if EMULATOR or instrumented(KELQUERY):
            self.skipTest("the emulator or sanitizer needs descriptors of its own")
        # With six descriptors the query is sent but its timer cannot be made:
        # both modes end with an error instead of waiting for ever.
        table = os.path.join(self.rundir, "..", f"{os.path.basename(self.rundir)}.table")
        with open(table, "w") as f:
            f.write("sysinfo:uptime\n")
        self.addCleanup(os.unlink, table)
        few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (6, 6))
        for name, args in (("one-shot", ["sysinfo:uptime"]),
                           ("watch", ["--watch", "--count", "1", table])):
            with self.subTest(name):
                r = subprocess.run([KELQUERY] + args, env=self.env, text=True,
                                   capture_output=True, timeout=WAIT, preexec_fn=few)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertRegex(r.stderr + r.stdout, r"[Tt]oo many open files")


class Output(ToolTest):
    TRICKY = 'q"b\\s\ttab\nnl \x01 \u00e4\u20ac  two  blanks '

    def test_plain_values_are_unchanged(self):
        r = self.kelquery("--no-label", "sysinfo:echo  two  blanks ", "sysinfo:hostname",
                          "sysinfo:echo")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, f" two  blanks \n{socket.gethostname()}\n\n")

    def test_plain_values_are_escaped(self):
        # A service's value must not drive the terminal or add lines of its own.
        r = self.kelquery("--no-label", "sysinfo:echo \x1b[2Jx", "sysinfo:echo a\nb\tc\r",
                          "sysinfo:echo \u00e4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "\\x1b[2Jx\na\\nb\\tc\\r\n\u00e4\n")
        r = subprocess.run(EMULATOR + [KELQUERY.encode(), b"sysinfo:echo \xff\xc2\x85"],
                           env=self.env, capture_output=True, timeout=WAIT)
        # U+0085 keeps both its bytes, so it reads back apart from a lone byte 0x85.
        self.assertEqual((r.returncode, r.stdout), (0, b"\\xff\\xc2\\x85\n"), r.stderr)

    def test_closed_stdout_ends_cleanly(self):
        # As under "kelquery ... | head -1": far more output than a pipe holds.
        proc = subprocess.Popen(EMULATOR + [KELQUERY, "sysinfo:count 100000"],
                                env=dict(self.env, KEL_TIMER_TICK_MS=str(LONG_TICK_MS)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(proc.stdout.readline(), "1\n")
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=WAIT * 4), 1)
        self.assertEqual(proc.stderr.read(), "")
        proc.stderr.close()
        self.assert_only_service_socket()

    def test_json(self):
        r = self.kelquery("--json", "sysinfo:uptime", "sysinfo:nonsense",
                          "sysinfo:echo " + self.TRICKY, "nobody:x")
        self.assertEqual(r.returncode, 3, r.stderr)
        objects = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(len(objects), 4)
        uptime, unknown, echo, unsent = objects
        self.assertEqual(uptime["query"], "sysinfo:uptime")
        self.assertEqual(len(uptime["values"]), 1)
        self.assertEqual(uptime["values"][0]["state"], 1)
        self.assertRegex(uptime["values"][0]["content"], r"^\d+$")
        self.assertIs(uptime["timeout"], False)
        self.assertEqual(unknown["values"], [{"state": -1, "content": "unknown query"}])
        self.assertEqual(echo["query"], "sysinfo:echo " + self.TRICKY)
        self.assertEqual(echo["values"], [{"state": 1, "content": self.TRICKY}])
        self.assertEqual(unsent, {"query": "nobody:x", "status": "not-sent", "values": [],
                                  "timeout": False,
                                  "error": "no service 'nobody' (is it running?)"})
        self.assertEqual([o["status"] for o in objects], ["ok", "error", "ok", "not-sent"])
        self.assertEqual(unknown["error"], "unknown query")


    def test_labels_quiet_and_no_label(self):
        queries = ["sysinfo:echo a", "sysinfo:nonsense", "nobody:x", "sysinfo:echo b"]
        cases = [
            # options, stdout, stderr
            ([], "sysinfo:echo a\ta\n"
                 "sysinfo:nonsense\t-\terror\tunknown query\n"
                 "nobody:x\t-\tnot-sent\tno service 'nobody' (is it running?)\n"
                 "sysinfo:echo b\tb\n",
             "kelquery: sysinfo:nonsense: unknown query (state -1)\n"
             "kelquery: nobody:x: no service 'nobody' (is it running?)\n"),
            (["--no-label"], "a\nb\n",
             "kelquery: sysinfo:nonsense: unknown query (state -1)\n"
             "kelquery: nobody:x: no service 'nobody' (is it running?)\n"),
            (["--quiet"], "a\nb\n", ""),
        ]
        for options, out, err in cases:
            with self.subTest(options):
                r = self.kelquery(*options, *queries)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (3, out, err))
        # One query alone is not labelled; --quiet leaves the verdict to the exit code.
        r = self.kelquery("--quiet", "sysinfo:nonsense")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", ""))
        self.assertEqual(self.kelquery("sysinfo:echo x").stdout, "x\n")

    def test_backslash_is_escaped(self):
        # The text "\x1b" and an ESC byte no longer print alike.
        r = self.kelquery("--no-label", "sysinfo:echo \\x1b", "sysinfo:echo \x1b", "sysinfo:echo \\")
        self.assertEqual((r.returncode, r.stdout), (0, "\\\\x1b\n\\x1b\n\\\\\n"), r.stderr)

    def test_content_base64_round_trip(self):
        high = bytes(range(0x80, 0x100))
        r = subprocess.run(EMULATOR + [KELQUERY.encode(), b"--json", b"sysinfo:echo " + high],
                           env=self.env, capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        reply = json.loads(r.stdout)
        (value,) = reply["values"]
        self.assertEqual(base64.b64decode(value["content_base64"]), high)
        self.assertEqual(value["content"], high.decode("utf-8", "replace"))
        # Valid UTF-8 carries no second copy.
        r = self.kelquery("--json", "sysinfo:echo \u00e4\u20ac")
        self.assertNotIn("content_base64", json.loads(r.stdout)["values"][0])


class Sysinfo(ToolTest):
    def test_all_is_every_key_in_order(self):
        keys = self.kelquery("sysinfo:keys").stdout.splitlines()
        r = self.kelquery("sysinfo:all")
        self.assertEqual(r.returncode, 0, r.stderr)
        pairs = [line.split("=", 1) for line in r.stdout.splitlines()]
        self.assertEqual([k for k, _ in pairs], keys)
        values = dict(pairs)
        for key in ("uptime", "mem.total", "mem.free"):
            self.assertRegex(values[key], r"^\d+$", key)
        self.assertLessEqual(int(values["mem.free"]), int(values["mem.total"]))
        self.assertRegex(values["load"], r"^\d+\.\d\d$")
        self.assertRegex(values["time"], ISO_TIME)
        self.assertEqual(values["hostname"], socket.gethostname())

    def test_count_is_complete_and_in_order(self):
        r = self.kelquery("sysinfo:count 100000", tick=LONG_TICK_MS)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "".join(f"{i}\n" for i in range(1, 100001)))

    def test_the_largest_count_fits_the_default_reply_bounds(self):
        env = {k: v for k, v in self.env.items() if not k.startswith("KEL_REPLY_MAX_")}
        env["KEL_TIMER_TICK_MS"] = str(LONG_TICK_MS * 4)
        r = subprocess.run(EMULATOR + [KELQUERY, "sysinfo:count 10000000"], env=env,
                           capture_output=True, timeout=WAIT * 8)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b"\n"), 10000000)
        self.assertTrue(r.stdout.endswith(b"\n9999999\n10000000\n"), r.stdout[-40:])

    def test_counts_at_once_are_each_complete(self):
        # Two long answers are sent chunk by chunk in turn; neither loses a value.
        procs = [subprocess.Popen(EMULATOR + [KELQUERY, f"sysinfo:count {n}"],
                                  env=dict(self.env, KEL_TIMER_TICK_MS=str(LONG_TICK_MS)),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for n in (150000, 120000)]
        for proc, n in zip(procs, (150000, 120000)):
            out, err = proc.communicate(timeout=WAIT * 4)
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(out, "".join(f"{i}\n" for i in range(1, n + 1)))

    def test_sleep_does_not_block_other_queries(self):
        self.stop_sysinfo(self.service)
        service = self.start_sysinfo(verbose=True)
        sleeper = subprocess.Popen(EMULATOR + [KELQUERY, "sysinfo:sleep 2000"],
                                   env=dict(self.env, KEL_TIMER_TICK_MS=str(LONG_TICK_MS)),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            service.errors.wait_for(r"asks 'sleep 2000'")
            start = time.monotonic()
            r = self.kelquery("sysinfo:echo x")
            self.assertEqual((r.returncode, r.stdout), (0, "x\n"), r.stderr)
            self.assertIsNone(sleeper.poll(), "echo was answered while the sleep was waiting")
            self.assertLess(time.monotonic() - start, 2.0)
            out, err = sleeper.communicate(timeout=WAIT)
            self.assertEqual((sleeper.returncode, out), (0, "done\n"), err)
        finally:
            if sleeper.poll() is None:
                sleeper.kill()
                sleeper.communicate()

    def test_a_client_that_stops_reading_stalls_nothing(self):
        # A client asks for ten million values and never reads: other clients
        # are answered at once, and SIGTERM ends the service at once.
        stuck = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            stuck.bind(os.path.join(self.rundir, "stuck.1.1"))
            stuck.sendto(b"KQ1 9 1 0\nstuck.1.1\nsysinfo\nid1\ncount 10000000\n",
                         os.path.join(self.rundir, "sysinfo"))
            for i in range(5):
                start = time.monotonic()
                r = self.kelquery(f"sysinfo:echo x{i}")
                self.assertEqual((r.returncode, r.stdout), (0, f"x{i}\n"), r.stderr)
                self.assertLess(time.monotonic() - start, 2.0)
            start = time.monotonic()
            self.stop_sysinfo(self.service)
            self.assertLess(time.monotonic() - start, 1.0, "SIGTERM was not honoured at once")
        finally:
            stuck.close()

    def test_unknown_and_malformed(self):
        unknown, count, sleep = ("unknown query", "count must be 1 to 10000000",
                                 "sleep must be 0 to 3600000 (milliseconds)")
        cases = [("nonsense", unknown), ("UPTIME", unknown), ("uptime ", unknown),
                 (" uptime", unknown), ("", unknown), ("keys x", unknown), ("echo_x", unknown),
                 ("count", count), ("count x", count), ("count -1", count), ("count 1.5", count),
                 ("count 10000001", count), ("sleep", sleep), ("sleep -5", sleep),
                 ("sleep 3600001", sleep)]
        r = self.kelquery("--json", *[f"sysinfo:{t}" for t, _ in cases])
        self.assertEqual(r.returncode, 1)
        replies = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([x["query"] for x in replies], [f"sysinfo:{t}" for t, _ in cases])
        for (text, why), reply in zip(cases, replies):
            with self.subTest(text):
                self.assertEqual(reply["values"], [{"state": -1, "content": why}])
                self.assertEqual((reply["status"], reply["error"]), ("error", why))

    def test_name_taken_and_other_names(self):
        r = subprocess.run(EMULATOR + [SYSINFO], env=self.env, text=True, capture_output=True,
                           timeout=WAIT)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^kel-sysinfo: the name 'sysinfo' is taken .*\n$")
        self.assertEqual(self.kelquery("sysinfo:echo still").stdout, "still\n")

        self.start_sysinfo(name="other")
        self.assertEqual(self.kelquery("other:echo here").stdout, "here\n")
        r = subprocess.run(EMULATOR + [SYSINFO, "--name", "a/b"], env=self.env, text=True,
                           capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 2)
        self.assert_one_line(r.stderr)

    def test_sighup_ignored_under_nohup(self):
        self.stop_sysinfo(self.service)
        proc = subprocess.Popen(EMULATOR + [SYSINFO], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.services.append((proc, None, "sysinfo"))
        self.assertIn("serving", proc.stdout.readline())
        proc.send_signal(signal.SIGHUP)
        r = self.kelquery("sysinfo:echo still here")
        self.assertEqual((r.returncode, r.stdout), (0, "still here\n"), r.stderr)
        self.stop_sysinfo(proc)

    def test_service_outlives_its_log_reader(self):
        # As under "kel-sysinfo --verbose 2>&1 | head": its output goes nowhere.
        self.stop_sysinfo(self.service)
        proc = subprocess.Popen(EMULATOR + [SYSINFO, "--verbose"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.services.append((proc, None, "sysinfo"))
        self.assertIn("serving", proc.stdout.readline())
        proc.stdout.close()
        proc.stderr.close()
        for text in ("a", "b"):
            r = self.kelquery(f"sysinfo:echo {text}")
            self.assertEqual((r.returncode, r.stdout), (0, f"{text}\n"), r.stderr)
        self.stop_sysinfo(proc)

    def test_signals_remove_the_socket(self):
        # SIGHUP is what a closed terminal sends.
        self.stop_sysinfo(self.service, sig=signal.SIGINT)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                self.stop_sysinfo(self.start_sysinfo(), sig=sig)


class Watch(ToolTest):
    def write_table(self, text):
        files = tempfile.mkdtemp(prefix="kel-tables-")
        self.addCleanup(shutil.rmtree, files, True)
        path = os.path.join(files, "table")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_changed_entries_are_marked(self):
        # time changes between two runs 1.5 s apart, hostname and echo do not.
        table = self.write_table("# test\nt = sysinfo:time\nh = sysinfo:hostname\n"
                                 "sysinfo:echo same\n")
        r = self.kelquery("--watch", "--count", "2", "--interval", "1.5", "--json", table)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([run["run"] for run in runs], [1, 2])
        for run in runs:
            self.assertRegex(run["time"], ISO_TIME)
            self.assertEqual([e["label"] for e in run["entries"]], ["t", "h", "sysinfo:echo same"])
            self.assertEqual(run["entries"][1]["value"], socket.gethostname())
        first, second = ([(e["value"], e["changed"]) for e in run["entries"]] for run in runs)
        self.assertEqual([c for _, c in first], [False, False, False])
        self.assertEqual([c for _, c in second], [True, False, False])
        self.assertNotEqual(first[0][0], second[0][0])

        r = self.kelquery("--watch", "--count", "2", "--interval", "1.5", table)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 8)
        self.assertRegex(lines[0], r"^# run 1 at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  3 ok, 0 failed$")
        self.assertRegex(lines[1], r"^t\t\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\tok$")
        self.assertEqual(lines[2:4], [f"h\t{socket.gethostname()}\tok", "sysinfo:echo same\tsame\tok"])
        self.assertRegex(lines[4], r"^# run 2 at ")
        self.assertRegex(lines[5], r"^t\t\S+\tok\t\*$")
        self.assertEqual(lines[6:8], [f"h\t{socket.gethostname()}\tok", "sysinfo:echo same\tsame\tok"])
        self.assert_only_service_socket()

    def test_marks_are_cleared_after_each_run(self):
        # Run 2 marks time; the service is then stopped, so run 3 cannot change
        # it: its mark must be gone while its value stays.
        table = self.write_table("t = sysinfo:time\nh = sysinfo:hostname\n")
        proc = subprocess.Popen(
            EMULATOR + [KELQUERY, "--watch", "--count", "3", "--interval", "1.5", "--json",
                        table],
            env=dict(self.env, KEL_SLAB_REPORT="1"), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        try:
            runs = LineReader(proc.stdout)
            json.loads(runs.wait_for(r'"run": 1'))
            second = json.loads(runs.wait_for(r'"run": 2'))
            self.stop_sysinfo(self.service)
            third = json.loads(runs.wait_for(r'"run": 3'))
            proc.wait(timeout=WAIT)
            err = proc.stderr.read()
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stderr.close()
        self.assertEqual([e["changed"] for e in second["entries"]], [True, False])
        # The missing service is tried once; its other entry is skipped, and
        # both keep their values, stale.
        self.assertEqual(third["error"], "sysinfo:time: no service 'sysinfo' (is it running?)")
        self.assertEqual([(e["status"], e["stale"], e["changed"]) for e in third["entries"]],
                         [("not-sent", True, False), ("skipped", True, False)])
        self.assertEqual(third["entries"][1]["error"],
                         "skipped after sysinfo:time: no service 'sysinfo' (is it running?)")
        self.assertEqual([e["value"] for e in third["entries"]],
                         [e["value"] for e in second["entries"]])
        self.assertEqual(proc.returncode, 3)
        # The reasons are in the output; no allocator block is left alive.
        self.assertEqual(err, NO_BLOCKS)

    def test_an_entry_not_sent_is_named_and_the_rest_refreshed(self):
        table = self.write_table("sysinfo:echo a\nnobody:x\nsysinfo:echo b\n")
        r = self.kelquery("--watch", "--count", "2", "--interval", "0.1", "--json", table)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(r.stderr, "")
        for run in map(json.loads, r.stdout.splitlines()):
            self.assertEqual([e["value"] for e in run["entries"]], ["a", None, "b"])
            self.assertEqual([e["status"] for e in run["entries"]], ["ok", "not-sent", "ok"])
            self.assertEqual((run["ok"], run["failed"]), (2, 1))
            self.assertEqual(run["error"], "nobody:x: no service 'nobody' (is it running?)")
        self.assert_only_service_socket()

    def test_statuses_over_two_runs_with_a_stopped_service(self):
        # A good entry, an unknown query, a missing service, and a service with
        # three entries that is stopped (SIGSTOP) after the first run.
        stopped = self.start_sysinfo(name="stopped")
        table = self.write_table("good = sysinfo:echo fine\nunknown = sysinfo:nonsense\n"
                                 "missing = nobody:x\ns1 = stopped:echo a\n"
                                 "s2 = stopped:echo b\ns3 = stopped:echo c\n")
        tick = TICK_MS // 5  # a timeout of 25 ticks
        timeout = 25 * tick / 1000
        interval = 3 * timeout
        proc = subprocess.Popen(
            EMULATOR + [KELQUERY, "--watch", "--json", "--count", "2", "--interval",
                        str(interval), table],
            env=dict(self.env, KEL_TIMER_TICK_MS=str(tick)), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        try:
            runs = LineReader(proc.stdout)
            first = json.loads(runs.wait_for(r'"run": 1'))
            stopped.send_signal(signal.SIGSTOP)
            second = json.loads(runs.wait_for(r'"run": 2'))
            self.assertEqual(proc.wait(timeout=WAIT), 3)
            self.assertEqual(proc.stderr.read(), "")
        finally:
            stopped.send_signal(signal.SIGCONT)
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()

        def view(run):
            return [(e["label"], e["status"], e["value"], e["stale"]) for e in run["entries"]]

        self.assertEqual(view(first), [
            ("good", "ok", "fine", False), ("unknown", "error", None, True),
            ("missing", "not-sent", None, True), ("s1", "ok", "a", False),
            ("s2", "ok", "b", False), ("s3", "ok", "c", False)])
        self.assertEqual(view(second), [
            ("good", "ok", "fine", False), ("unknown", "error", None, True),
            ("missing", "not-sent", None, True), ("s1", "timeout", "a", True),
            ("s2", "skipped", "b", True), ("s3", "skipped", "c", True)])
        self.assertEqual((first["ok"], first["failed"]), (4, 2))
        self.assertEqual((second["ok"], second["failed"]), (1, 5))
        errors = [e.get("error") for e in second["entries"]]
        self.assertEqual(errors, [
            None, "unknown query", "no service 'nobody' (is it running?)",
            f"no reply within {timeout:g} s",
            f"skipped after stopped:echo a: no reply within {timeout:g} s",
            f"skipped after stopped:echo a: no reply within {timeout:g} s"])
        # The stopped service costs one timeout in that run, not three.
        self.assertGreaterEqual(second["duration"], timeout)
        self.assertLess(second["duration"], 2 * timeout)
        # Ages: fresh values are from this run, the stale ones from the run before.
        ages = {e["label"]: e["age"] for e in second["entries"]}
        self.assertIsNone(ages["unknown"])
        self.assertLess(ages["good"], second["duration"] + 0.1)
        for label in ("s1", "s2", "s3"):
            self.assertGreaterEqual(ages[label], interval - 0.1, label)
        self.assertTrue(all(not e["changed"] for run in (first, second) for e in run["entries"]))

    def test_signal_ends_the_watch_cleanly(self):
        table = self.write_table("sysinfo:uptime\n")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                proc = subprocess.Popen(EMULATOR + [KELQUERY, "--watch", "--interval", "0.2",
                                                    table],
                                        env=dict(self.env, KEL_SLAB_REPORT="1"),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                LineReader(proc.stdout).wait_for(r"^sysinfo:uptime\t\d+")
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=WAIT), 128 + sig)
                self.assertEqual(proc.stderr.read(), NO_BLOCKS)
                proc.stderr.close()
                self.assert_only_service_socket()

    def on_terminal(self, args, env=None, when=None):
        """kelquery's output on a pseudo terminal, and its exit code. when is
        (pattern, action): action runs once as soon as the output matches."""
        master, slave = pty.openpty()
        proc = subprocess.Popen(EMULATOR + [KELQUERY] + args, env=dict(self.env, **(env or {})),
                                stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal is gone with the process
                break
            if not chunk:
                break
            out += chunk
            if when is not None and re.search(when[0], out):
                when[1]()
                when = None
        os.close(master)
        code = proc.wait(timeout=WAIT)
        proc.stderr.close()
        return out.decode(), code

    def test_terminal_redraws_and_highlights(self):
        table = self.write_table("t = sysinfo:time\nh = sysinfo:hostname\nn = sysinfo:nonsense\n")
        out, code = self.on_terminal(["--watch", "--count", "2", "--interval", "1.5", table],
                                     env={"TERM": "xterm"})
        self.assertEqual(code, 0)
        screens = out.split("\x1b[H\x1b[2J")
        self.assertEqual(len(screens), 3, out)  # nothing before the first redraw
        self.assertEqual(screens[0], "")
        for number, screen in enumerate(screens[1:], 1):
            # Local time with its offset, and the counts of the run.
            self.assertRegex(screen, rf"^Every 1\.5s: .*table\s+run {number} at "
                                     r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}\s+2 ok, 1 failed")
            self.assertRegex(screen, rf"\nh  ok +{re.escape(socket.gethostname())}\r?\n")
            self.assertRegex(screen, r"\nn  \x1b\[1merror +\x1b\[0m +- +\x1b\[2m\(unknown query\)")
        self.assertNotIn("\x1b[7m", screens[1])
        self.assertRegex(screens[2], r"\nt  ok +\x1b\[7m\S+\x1b\[0m")

    def test_stale_values_stay_visible_dimmed(self):
        gone = self.start_sysinfo(name="gone")
        table = self.write_table("g = gone:echo kept\nh = sysinfo:hostname\n")
        # Once the first screen is out, the service of g goes away.
        out, code = self.on_terminal(["--watch", "--count", "2", "--interval", "1.5", table],
                                     env={"TERM": "xterm"},
                                     when=(rb"run 1 (?s:.*)\nh  ok", lambda: self.stop_sysinfo(
                                         gone, "gone")))
        self.assertEqual(code, 3, out)
        first, second = out.split("\x1b[H\x1b[2J")[1:]
        self.assertRegex(first, r"\ng  ok +kept\r?\n")
        self.assertRegex(second, r"1 ok, 1 failed")
        self.assertRegex(second, r"\ng  \x1b\[1mnot-sent\x1b\[0m +\x1b\[2mkept\x1b\[0m +"
                                 r"\x1b\[2m\(no service 'gone' \(is it running\?\)\)")

    def test_no_color_and_dumb_terminals_get_lines(self):
        table = self.write_table("h = sysinfo:hostname\n")
        for env in ({"NO_COLOR": "1", "TERM": "xterm"}, {"TERM": "dumb"}):
            with self.subTest(env):
                out, code = self.on_terminal(["--watch", "--count", "1", table], env=env)
                self.assertEqual(code, 0)
                self.assertNotIn("\x1b", out)
                self.assertRegex(out, rf"^# run 1 at \S+Z  1 ok, 0 failed\r\nh\t"
                                      rf"{re.escape(socket.gethostname())}\tok\r\n$")

    def test_bad_tables(self):
        cases = [
            # name, table text (None: no file), stderr pattern
            ("line without colon", "# c\nsysinfo:uptime\nuptime\n", r":3: 'uptime' is not "
             r"ADDRESSEE:QUERY\n$"),
            ("bad label line", "a = sysinfo:time\n = sysinfo:time\n", r":2: no label before"),
            ("empty table", "# nothing here\n\n", r": no query in the table\n$"),
            ("missing file", None, r": No such file or directory\n$"),
        ]
        for name, text, err in cases:
            with self.subTest(name):
                path = self.write_table(text) if text is not None else os.path.join(
                    self.rundir, "missing")
                r = self.kelquery("--watch", "--count", "1", path)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertRegex(r.stderr, r"^kelquery: " + re.escape(path) + err)
                self.assert_one_line(r.stderr)
        r = self.kelquery("--watch", "--count", "1", os.path.dirname(self.write_table("")))
        self.assertEqual(r.returncode, 2)
        self.assertRegex(r.stderr, r": Is a directory\n$")

    def test_bad_watch_arguments(self):
        table = self.write_table("sysinfo:uptime\n")
        for args in (["--interval", "0", table], ["--interval", "abc", table],
                     ["--interval", "-1", table], ["--count", "0", table],
                     ["--count", "x", table], [table, table], []):
            with self.subTest(args):
                r = self.kelquery("--watch", *args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assert_one_line(r.stderr)


class Services(ToolTest):
    def test_list_shows_live_and_stale_endpoints(self):
        # A socket file nobody holds any more, as a killed service leaves it.
        left = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        left.bind(os.path.join(self.rundir, "gone"))
        left.close()
        r = self.kelquery("--list")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "gone\tstale\nsysinfo\tlive\n", ""))
        r = self.kelquery("--list", "--json")
        self.assertEqual([json.loads(line) for line in r.stdout.splitlines()],
                         [{"name": "gone", "state": "stale"}, {"name": "sysinfo", "state": "live"}])

    def test_wait_for_a_service_that_starts_late(self):
        start = time.monotonic()
        waiter = subprocess.Popen(EMULATOR + [KELQUERY, "--wait", "late", "--timeout", str(WAIT)],
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        try:
            # The waiter is still waiting: no service of that name yet.
            with self.assertRaises(subprocess.TimeoutExpired):
                waiter.wait(timeout=0.3)
            self.start_sysinfo(name="late")
            out, err = waiter.communicate(timeout=WAIT)
        finally:
            if waiter.poll() is None:
                waiter.kill()
                waiter.communicate()
        self.assertEqual((waiter.returncode, out, err), (0, "", ""))
        self.assertLess(time.monotonic() - start, WAIT)
        # Nobody comes: 1 once the time is up, with a line that says so.
        r = self.kelquery("--wait", "nobody", "--timeout", "0.5")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "kelquery: 'nobody' did not answer within 0.5 s\n"))
        self.assertEqual(self.kelquery("--wait", "sysinfo").returncode, 0)


class Settings(ToolTest):
    def test_bad_settings_and_names(self):
        limit = 108 - len(self.rundir) - 2
        long_name = "n" * (limit + 1)
        tick_error = ("KEL_TIMER_TICK_MS is '{}': it must be a whole number of milliseconds "
                      "from 1 to 3600000")
        cases = [
            # name, args, environment, stderr
            ("tick abc", ["sysinfo:uptime"], {"KEL_TIMER_TICK_MS": "abc"}, tick_error.format("abc")),
            ("tick 0", ["sysinfo:uptime"], {"KEL_TIMER_TICK_MS": "0"}, tick_error.format("0")),
            ("tick -5", ["sysinfo:uptime"], {"KEL_TIMER_TICK_MS": "-5"}, tick_error.format("-5")),
            ("tick too long", ["--watch", "t"], {"KEL_TIMER_TICK_MS": "3600001"},
             tick_error.format("3600001")),
            ("timeout 0", ["--timeout", "0", "sysinfo:uptime"], {},
             "--timeout wants seconds from 0.025 to 90000, not '0'"),
            ("timeout too short", ["--timeout", "0.01", "sysinfo:uptime"], {},
             "--timeout wants seconds from 0.025 to 90000, not '0.01'"),
            ("timeout too long", ["--timeout", "90001", "sysinfo:uptime"], {},
             "--timeout wants seconds from 0.025 to 90000, not '90001'"),
            ("timeout abc", ["--timeout", "abc", "sysinfo:uptime"], {},
             "--timeout wants seconds from 0.025 to 90000, not 'abc'"),
            ("name too long", [long_name + ":x"], {},
             f"'{long_name}' is not a valid service name: {limit + 1} bytes, at most {limit} "
             f"in the runtime directory {self.rundir}"),
            ("blank in name", ["a b:x"], {}, "'a b' is not a valid service name: a blank is "
                                              "not allowed"),
            ("control byte in name", ["a\x01b:x"], {}, "'a\\x01b' is not a valid service "
             "name: the byte 0x01 is not allowed (printable ASCII only)"),
            ("dot dot", ["..:x"], {}, "'..' is not a valid service name"),
            ("empty addressee", [":x"], {}, "':x' names no service before the colon"),
            ("wait for a bad name", ["--wait", "a/b"], {},
             "'a/b' is not a valid service name: '/' is not allowed"),
            ("query too long", ["sysinfo:" + "q" * 65001], {},
             "the query text for 'sysinfo' is 65001 bytes on the wire, at most 65000"),
            ("escapes count", ["sysinfo:" + "\n" * 32501], {},
             "the query text for 'sysinfo' is 65002 bytes on the wire, at most 65000"),
            ("modes together", ["--list", "--wait", "x"], {},
             "--watch, --list and --wait exclude each other"),
            ("quiet with json", ["--quiet", "--json", "sysinfo:x"], {},
             "--quiet and --json exclude each other"),
        ]
        for name, args, env, err in cases:
            with self.subTest(name):
                r = self.kelquery(*args, env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", f"kelquery: {err}\n"))
        for value in ("abc", "0", "-5", "3600001"):
            with self.subTest(f"kel-sysinfo with tick {value}"):
                r = subprocess.run(EMULATOR + [SYSINFO, "--name", "other"], text=True,
                                   env=dict(self.env, KEL_TIMER_TICK_MS=value),
                                   capture_output=True, timeout=WAIT)
                self.assertEqual((r.returncode, r.stderr),
                                 (2, "kel-sysinfo: " + tick_error.format(value) + "\n"))

    def test_empty_query_text_is_sent_in_every_mode(self):
        # "sysinfo:" is a query with an empty text: the service answers it.
        r = self.kelquery("sysinfo:")
        self.assertEqual((r.returncode, r.stderr), (1, "kelquery: sysinfo:: unknown query (state -1)\n"))
        r = subprocess.run(EMULATOR + [KELQUERY, "--watch", "--count", "1", "--json", "-"],
                           input="empty = sysinfo:\n", env=self.env, text=True,
                           capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        (entry,) = json.loads(r.stdout)["entries"]
        self.assertEqual((entry["query"], entry["status"], entry["error"]),
                         ("sysinfo:", "error", "unknown query"))

    def test_timeout_and_runtime_dir_options(self):
        # --timeout sets the tick: a reply due after 3 s times out after 0.5 s.
        start = time.monotonic()
        r = self.kelquery("--timeout", "0.5", "sysinfo:sleep 3000", tick=LONG_TICK_MS)
        self.assertLess(time.monotonic() - start, 2.5)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "kelquery: sysinfo:sleep 3000: no reply within 0.5 s\n"))
        # --runtime-dir wins over the environment.
        r = self.kelquery("--runtime-dir", self.rundir, "sysinfo:echo here",
                          env={"KEL_RUNTIME_DIR": os.path.join(self.rundir, "elsewhere")})
        self.assertEqual((r.returncode, r.stdout), (0, "here\n"), r.stderr)
        self.assert_only_service_socket()


def instrumented(path):
    """Whether a binary is built with a sanitizer, which needs address space of its own."""
    with open(path, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


class Limits(ToolTest):
    """Without descriptors or memory the tools say so and end; they never hang or abort."""

    def setUp(self):
        if EMULATOR or instrumented(KELQUERY):
            self.skipTest("resource limits apply to the emulator or sanitizer, not the tool")
        super().setUp()

    def limited(self, args, limit, value):
        import resource

        def preexec():
            resource.setrlimit(limit, (value, value))

        return subprocess.run(EMULATOR + [KELQUERY] + args, env=self.env, text=True,
                              capture_output=True, timeout=WAIT, preexec_fn=preexec)

    def test_too_few_file_descriptors(self):
        import resource
        table = os.path.join(self.rundir, "..", os.path.basename(self.rundir) + ".table")
        with open(table, "w") as f:
            f.write("sysinfo:uptime\nsysinfo:load\n")
        self.addCleanup(os.remove, table)
        for args in (["sysinfo:uptime"], ["--watch", "--interval", "0.1", table]):
            with self.subTest(args[0]):
                # stdin, stdout, stderr, the loop, the signals and the socket: no room
                # for the timeout's timer.
                r = self.limited(args, resource.RLIMIT_NOFILE, 6)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("Too many open files", r.stdout + r.stderr)
        self.assert_only_service_socket()

    def test_little_address_space(self):
        import resource
        # The reply is printed as its list is walked: the tool keeps no copy.
        r = self.limited(["sysinfo:count 1000000"], resource.RLIMIT_AS, 80 << 20)
        self.assertEqual(r.returncode, 0, r.stderr[-500:])
        self.assertEqual(r.stdout.count("\n"), 1000000)
        # Far less: the reply cannot be held and ends as a timeout, reported.
        r = self.limited(["sysinfo:count 1000000"], resource.RLIMIT_AS, 24 << 20)
        self.assertIn(r.returncode, (1, 3), r.stderr[-500:])
        self.assert_only_service_socket()


class Help(ToolTest):
    start_service = False

    def test_help_version_and_unknown_options(self):
        for tool, name in ((KELQUERY, "kelquery"), (SYSINFO, "kel-sysinfo")):
            with self.subTest(name):
                r = subprocess.run(EMULATOR + [tool, "--help"], env=self.env, text=True,
                                   capture_output=True, timeout=WAIT)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith("Usage: " + name))
                for line in r.stdout.splitlines():
                    self.assertLess(len(line), 80, line)
                r = subprocess.run(EMULATOR + [tool, "--version"], env=self.env, text=True,
                                   capture_output=True, timeout=WAIT)
                self.assertEqual(r.returncode, 0)
                self.assertRegex(r.stdout, rf"^{name} \d+\.\d+\.\d+\n$")
                for flag in ("--help", "--version"):
                    # Output that could not be written is no success.
                    with open("/dev/full", "w") as full:
                        r = subprocess.run(EMULATOR + [tool, flag], env=self.env, text=True,
                                           stdout=full, stderr=subprocess.PIPE, timeout=WAIT)
                    self.assertEqual((r.returncode, r.stderr),
                                     (1, f"{name}: stdout: No space left on device\n"))
                for bad in ("--bogus", "-x"):
                    r = subprocess.run(EMULATOR + [tool, bad], env=self.env, text=True,
                                       capture_output=True, timeout=WAIT)
                    self.assertEqual((r.returncode, r.stdout), (2, ""))
                    self.assertRegex(r.stderr, rf"^{name}: unknown option '{bad}'")
                    self.assert_one_line(r.stderr)


def main():
    global KELQUERY, SYSINFO, EMULATOR, TICK_MS, LONG_TICK_MS, WAIT
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelquery", required=True)
    parser.add_argument("--sysinfo", required=True)
    parser.add_argument("--emulator", action="append", default=[])
    args, rest = parser.parse_known_args()
    KELQUERY, SYSINFO, EMULATOR = args.kelquery, args.sysinfo, args.emulator
    if EMULATOR:
        TICK_MS, LONG_TICK_MS, WAIT = TICK_MS * 2, LONG_TICK_MS * 3, WAIT * 3
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
