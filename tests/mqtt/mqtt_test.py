#!/usr/bin/env python3
"""End-to-end tests of kel-mqtt against a real broker.

Each test starts its own mosquitto on a free loopback port with a config of its
own, a kel-sysinfo in a runtime directory of its own and the bridge, and looks
at the broker with mosquitto_sub, mosquitto_pub and mosquitto_rr.

usage: mqtt_test.py --bridge PATH --sysinfo PATH --mosquitto PATH
                    --clients DIR [TestClass...]
"""

import argparse
import calendar
import json
import os
import pwd
import queue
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

BRIDGE = None
SYSINFO = None
MOSQUITTO = None
CLIENTS = None
TICK_MS = 100      # the library's timeout is 25 ticks: 2.5 s
WAIT = 30          # seconds any single step may take before a test gives up

ISO_MS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

TABLE = """\
uptime   = sysinfo:uptime
hostname = sysinfo:hostname
greeting = sysinfo:echo hello, world
odd/label + # = sysinfo:echo odd
"""
TABLE_TOPICS = {"uptime": "uptime", "hostname": "hostname", "greeting": "greeting",
                "odd/label + #": "odd%2Flabel%20%2B%20%23"}


def client(name):
    return os.path.join(CLIENTS, name)


class LineReader:
    """Reads a pipe line by line on a thread, so that a test waits for a line
    against a deadline instead of sleeping."""

    def __init__(self, pipe):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for line in iter(pipe.readline, ""):
            self.lines.put(line)
        self.lines.put(None)

    def next(self, timeout=WAIT):
        """The next line, or None at end of file; fails on timeout."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line within {timeout} s after {self.seen[-5:]}")
        if line is not None:
            self.seen.append(line)
        return line

    def all(self, timeout=WAIT):
        """Everything read, up to the end of file."""
        while self.next(timeout) is not None:
            pass
        return "".join(self.seen)

    def wait_for(self, pattern, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(deadline - time.monotonic(), 0.01))
            if line is None:
                raise AssertionError(f"end of output before {pattern!r}: {self.seen[-5:]}")
            if re.search(pattern, line):
                return line


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """A private mosquitto on a loopback port."""

    def __init__(self, workdir, extra=""):
        self.workdir = workdir
        self.extra = extra
        self.port = None
        self.proc = None

    def start(self, port=None):
        for _ in range(5):
            self.port = port or free_port()
            conf = os.path.join(self.workdir, "mosquitto.conf")
            with open(conf, "w") as f:
                # As root, mosquitto would drop to a user that cannot read
                # the test's private files.
                f.write(f"user {pwd.getpwuid(os.getuid()).pw_name}\n"
                        f"listener {self.port} 127.0.0.1\npersistence false\n"
                        f"log_dest file {self.workdir}/mosquitto.log\n" +
                        (self.extra or "allow_anonymous true\n"))
            self.proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if self._wait_ready():
                return self
            self.proc.wait(timeout=WAIT)
            if port:
                break
        raise AssertionError("mosquitto did not start")

    def _wait_ready(self):
        # Ready once it accepts connections; gone when the port was taken.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=WAIT)


class Subscriber:
    """mosquitto_sub printing one line per message, by default "RETAINED TOPIC
    PAYLOAD". It is known to be subscribed once the retained marker of its
    sync topic came."""

    def __init__(self, test, *filters, fmt="%r %t %p"):
        marker = f"ready-{len(test.subscribers)}"
        sync = f"sync/{marker}"
        test.pub(sync, marker, "-r")
        args = [client("mosquitto_sub"), "-p", str(test.broker.port), "-V", "5", "-F", fmt,
                "-t", sync] + test.client_args
        for f in filters:
            args += ["-t", f]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        test.subscribers.append(self)
        self.reader = LineReader(self.proc.stdout)
        self.reader.wait_for(rf"{marker}$")

    def next(self, timeout=WAIT):
        line = self.reader.next(timeout)
        if line is None:
            raise AssertionError("mosquitto_sub ended")
        retained, topic, payload = line.rstrip("\n").split(" ", 2)
        return retained == "1", topic, payload

    def wait_for(self, topic, predicate=lambda payload: True, timeout=WAIT):
        """The payload of the first message on topic that satisfies predicate."""
        deadline = time.monotonic() + timeout
        while True:
            _, t, payload = self.next(max(deadline - time.monotonic(), 0.01))
            if t == topic and predicate(payload):
                return payload

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()


class BridgeTest(unittest.TestCase):
    broker_conf = ""
    client_args = []  # what the test's own clients give the broker (login, TLS)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kel-mqtt-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.rundir = os.path.join(self.tmp, "run")
        os.mkdir(self.rundir, 0o700)
        self.env = dict(os.environ, KEL_RUNTIME_DIR=self.rundir, KEL_TIMER_TICK_MS=str(TICK_MS))
        self.env.pop("KEL_MQTT_PASSWORD", None)
        self.procs = []
        self.subscribers = []
        self.broker = Broker(self.tmp, self.broker_conf).start()
        self.addCleanup(self.broker.stop)
        self.sysinfo = self.start_sysinfo()

    def tearDown(self):
        for s in self.subscribers:
            s.stop()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=WAIT)
            for pipe in (p.stdout, p.stderr):
                pipe.close()

    def start_sysinfo(self):
        proc = subprocess.Popen([SYSINFO, "--verbose"], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        self.assertIn("serving 'sysinfo'", proc.stdout.readline())
        proc.log = LineReader(proc.stderr)
        return proc

    def start_bridge(self, *args, table=TABLE, device="dev1", env=None, port=None):
        path = os.path.join(self.tmp, f"{device}.table")
        with open(path, "w") as f:
            f.write(table)
        argv = [BRIDGE, path, "--broker", f"127.0.0.1:{port or self.broker.port}",
                "--device", device, "--interval", "0.2", "--reconnect-max", "1"] + list(args)
        proc = subprocess.Popen(argv, env=dict(self.env, **(env or {})), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        proc.log = LineReader(proc.stderr)
        return proc

    def stop_bridge(self, proc, sig=signal.SIGTERM):
        proc.send_signal(sig)
        self.assertEqual(proc.wait(timeout=WAIT), 0 if sig == signal.SIGTERM else -sig)

    def pub(self, topic, payload, *args):
        subprocess.run([client("mosquitto_pub"), "-p", str(self.broker.port), "-V", "5",
                        "-t", topic, "-m", payload] + self.client_args + list(args), check=True,
                       timeout=WAIT)

    def retained(self, prefix="kel/dev1/"):
        """Every retained message under prefix, as {topic: payload}."""
        # The broker sends the retained messages at once; --retained-only ends
        # at the first live one, -W bounds the wait for an idle tree.
        r = subprocess.run([client("mosquitto_sub"), "-p", str(self.broker.port), "-V", "5",
                            "-F", "%t %p", "-t", prefix + "#", "--retained-only", "-W", "2"]
                           + self.client_args, capture_output=True, text=True, timeout=WAIT)
        return dict(line.split(" ", 1) for line in r.stdout.splitlines())

    def wait_retained(self, condition, timeout=WAIT, prefix="kel/dev1/"):
        deadline = time.monotonic() + timeout
        while True:
            state = self.retained(prefix)
            if condition(state):
                return state
            self.assertLess(time.monotonic(), deadline, f"retained state: {state}")

    def assert_state(self, payload, status="ok", value=None, stale=False):
        state = json.loads(payload)
        self.assertEqual(state["status"], status, payload)
        self.assertEqual(state["stale"], stale, payload)
        self.assertRegex(state["time"], ISO_MS)
        if value is not None:
            self.assertEqual(state["value"], value)
        if state["value"] is None:
            self.assertIsNone(state["age"])
        else:
            self.assertGreaterEqual(state["age"], 0)
        self.assertEqual("error" in state, status != "ok", payload)
        return state


class State(BridgeTest):
    def test_every_entry_retained(self):
        sub = Subscriber(self, "kel/dev1/#")
        bridge = self.start_bridge()
        self.assertEqual(sub.wait_for("kel/dev1/$online"), "1")
        topics = {f"kel/dev1/{t}" for t in TABLE_TOPICS.values()}
        seen = {}
        while set(seen) != topics:
            _, topic, payload = sub.next()
            self.assertNotRegex(topic, r"[+#]|/.*/.*/.*/", "one level per label")
            seen[topic] = payload
        state = self.retained()
        self.assertEqual(set(state), topics | {"kel/dev1/$online"})
        self.assertEqual(state["kel/dev1/$online"], "1")
        self.assert_state(state["kel/dev1/greeting"], value="hello, world")
        self.assert_state(state["kel/dev1/odd%2Flabel%20%2B%20%23"], value="odd")
        self.assertRegex(self.assert_state(state["kel/dev1/uptime"])["value"], r"^\d+$")
        # A clean stop leaves the state and says the bridge is gone.
        self.stop_bridge(bridge)
        state = self.retained()
        self.assertEqual(state["kel/dev1/$online"], "0")
        self.assertEqual(len(state), len(topics) + 1)

    def test_only_changes_are_published(self):
        # time changes every second; hostname and the echo never do.
        table = "time = sysinfo:time\nhostname = sysinfo:hostname\necho = sysinfo:echo x\n"
        sub = Subscriber(self, "kel/dev1/+")
        self.start_bridge("--interval", "0.05", table=table)
        counts = {"kel/dev1/time": [], "kel/dev1/hostname": [], "kel/dev1/echo": []}
        while len(counts["kel/dev1/time"]) < 4:
            _, topic, payload = sub.next()
            if topic in counts:
                counts[topic].append(json.loads(payload)["value"])
        # About 80 runs went by: the constant entries went out once.
        self.assertEqual(len(counts["kel/dev1/hostname"]), 1)
        self.assertEqual(counts["kel/dev1/echo"], ["x"])
        times = counts["kel/dev1/time"]
        self.assertEqual(len(times), len(set(times)), f"each time once: {times}")

    def test_full_republish(self):
        table = "echo = sysinfo:echo x\n"
        sub = Subscriber(self, "kel/dev1/echo")
        self.start_bridge("--full-every", "1", table=table)
        first = json.loads(sub.wait_for("kel/dev1/echo"))
        again = json.loads(sub.wait_for("kel/dev1/echo"))
        self.assertEqual((first["value"], again["value"]), ("x", "x"))
        self.assertGreater(again["time"], first["time"], "the same state, republished later")


    def test_mqtt_311(self):
        # State, birth and will need no MQTT 5; remote queries do, and are off.
        # A retained request reaches whoever subscribes to $query, at once.
        self.pub("kel/dev1/$query", "sysinfo:echo 311", "-r",
                 "-D", "publish", "response-topic", "r/1")
        bridge = self.start_bridge("--protocol", "3.1.1", "--allow", "*", "--verbose")
        state = self.wait_retained(lambda s: "kel/dev1/greeting" in s)
        self.assertEqual(state["kel/dev1/$online"], "1")
        self.assert_state(state["kel/dev1/greeting"], value="hello, world")
        self.stop_bridge(bridge)
        self.assertNotIn("echo 311", bridge.log.all())
        self.assertEqual(self.retained()["kel/dev1/$online"], "0")


class Will(BridgeTest):
    def test_will_on_kill(self):
        sub = Subscriber(self, "kel/dev1/$online")
        bridge = self.start_bridge()
        self.assertEqual(sub.wait_for("kel/dev1/$online"), "1")
        bridge.kill()
        bridge.wait(timeout=WAIT)
        self.assertEqual(sub.wait_for("kel/dev1/$online"), "0")
        self.assertEqual(self.retained()["kel/dev1/$online"], "0")


class RemoteQuery(BridgeTest):
    def request(self, query, correlation="c-1", response="answers/1"):
        """Sends query as a request and returns (payload, correlation data) of
        the answer, or None when none came within 3 s."""
        sub = Subscriber(self, response, fmt="%D %p")
        args = ["-D", "publish", "response-topic", response]
        if correlation:
            args += ["-D", "publish", "correlation-data", correlation]
        self.pub("kel/dev1/$query", query, *args)
        try:
            # An answer names its query; a retained state on the topic does not.
            line = sub.reader.wait_for(r'^\S* \{"query": ', timeout=3)
        except AssertionError:
            return None
        finally:
            sub.stop()
        corr, payload = line.rstrip("\n").split(" ", 1)
        return json.loads(payload), corr

    def test_allowed_and_refused(self):
        bridge = self.start_bridge("--allow", "sysinfo:echo *", "--allow", "sysinfo:uptime",
                                   table="uptime = sysinfo:uptime\n")
        self.assertEqual(self.wait_retained(lambda s: "kel/dev1/uptime" in s)
                         ["kel/dev1/$online"], "1")
        answer, corr = self.request("sysinfo:echo a b", correlation="id-42")
        self.assertEqual(corr, "id-42")
        self.assertEqual(answer, {"query": "sysinfo:echo a b", "status": "ok", "timeout": False,
                                  "values": [{"state": 1, "content": "a b"}]})
        cases = [
            # query, error
            ("sysinfo:hostname", "query not allowed"),
            ("sysinfo:uptimes", "query not allowed"),         # the glob covers the whole string
            ("xsysinfo:echo a", "query not allowed"),
            ("nobody:echo", "query not allowed"),
        ]
        for query, error in cases:
            with self.subTest(query):
                answer, corr = self.request(query)
                self.assertEqual(corr, "c-1")
                self.assertEqual(answer, {"query": query, "status": "not-sent", "values": [],
                                          "timeout": False, "error": error})
        # A refused query never reached the service; the allowed one did.
        self.stop_bridge(bridge)
        self.sysinfo.send_signal(signal.SIGTERM)
        self.sysinfo.wait(timeout=WAIT)
        log = self.sysinfo.log.all()
        self.assertIn("asks 'echo a b'", log)
        self.assertNotIn("hostname", log)

    def test_no_answer_without_response_topic_or_onto_its_own_topics(self):
        bridge = self.start_bridge("--allow", "*")
        self.wait_retained(lambda s: "kel/dev1/uptime" in s)
        for response in ("kel/dev1/uptime", "kel/dev1/$online", "kel/dev1/$query"):
            with self.subTest(response):
                self.assertIsNone(self.request("sysinfo:echo x", response=response))
                bridge.log.wait_for(r"echo x ignored: the response topic is the bridge's own")
        # A topic with a wildcard cannot take an answer: the query is not even sent.
        self.assertIsNone(self.request("sysinfo:echo w", response="answers/#"))
        bridge.log.wait_for(r"echo w ignored: the response topic holds a wildcard")
        # Any other topic will do, below the prefix too.
        answer, _ = self.request("sysinfo:echo y", response="kel/dev1/replies/7")
        self.assertEqual(answer["values"], [{"state": 1, "content": "y"}])
        self.pub("kel/dev1/$query", "sysinfo:echo nobody asks")
        bridge.log.wait_for(r"echo nobody asks ignored: no response topic")

    def test_large_reply(self):
        self.start_bridge("--allow", "sysinfo:count *", table="uptime = sysinfo:uptime\n")
        self.wait_retained(lambda s: "kel/dev1/uptime" in s)
        answer, _ = self.request("sysinfo:count 1000")
        self.assertEqual(len(answer["values"]), 1000)
        self.assertEqual(answer["values"][-1]["state"], 1)
        # Some 2 MB of JSON: refused with a reason, not published; with no value
        # in it, the answer is not "ok".
        answer, _ = self.request("sysinfo:count 100000")
        self.assertEqual((answer["status"], answer["values"]), ("error", []))
        self.assertRegex(answer["error"], r"^the reply is larger than 256 KiB")

    def test_rate_limit(self):
        # 0.1 a second: a burst of 1, the next one refused.
        self.start_bridge("--allow", "*", "--query-rate", "0.1")
        self.wait_retained(lambda s: "kel/dev1/uptime" in s)
        answer, _ = self.request("sysinfo:echo 1")
        self.assertEqual(answer["values"], [{"state": 1, "content": "1"}])
        answer, _ = self.request("sysinfo:echo 2")
        self.assertEqual(answer["values"], [])
        self.assertRegex(answer["error"], r"^rate limit")


class Faults(BridgeTest):
    def test_broker_absent_at_start(self):
        port = self.broker.port
        self.broker.stop()
        table = TABLE + "time = sysinfo:time\n"
        bridge = self.start_bridge("--verbose", "--reconnect-max", "0.5", table=table)
        # Twelve failed attempts, at least 0.25 s apart: the time entry
        # changed while its first state was still waiting.
        started = int(time.time())
        for _ in range(12):
            bridge.log.wait_for(r"Connection refused; retrying in")
        back = int(time.time())
        self.broker.start(port)
        bridge.log.wait_for(r"^kel-mqtt: \d+ states were superseded before they could be published")
        state = self.wait_retained(lambda s: len(s) == 6)
        self.assertEqual(state["kel/dev1/$online"], "1")
        # The broker got the latest state (read at most a run and a retry
        # before it was back), not the first one.
        self.assertGreaterEqual(back - started, 3)
        value = json.loads(state["kel/dev1/time"])["value"]
        self.assertGreaterEqual(calendar.timegm(time.strptime(value, "%Y-%m-%dT%H:%M:%SZ")),
                                back - 1)
        self.assertIsNone(bridge.poll())

    def test_broker_restart(self):
        bridge = self.start_bridge()
        self.wait_retained(lambda s: len(s) == 5)
        port = self.broker.port
        self.broker.stop(signal.SIGKILL)
        bridge.log.wait_for(r"retrying in")
        # The new broker holds nothing: the bridge republishes everything.
        self.broker.start(port)
        started = time.monotonic()
        state = self.wait_retained(lambda s: len(s) == 5)
        self.assertLess(time.monotonic() - started, 5, "state back within a few seconds")
        self.assertEqual(state["kel/dev1/$online"], "1")
        self.assert_state(state["kel/dev1/greeting"], value="hello, world")

    def test_stopped_service(self):
        table = ("uptime = sysinfo:uptime\necho = sysinfo:echo x\nhost = sysinfo:hostname\n"
                 "other = nobody:uptime\n")
        self.start_bridge(table=table)
        state = self.wait_retained(lambda s: len(s) == 5)
        self.assert_state(state["kel/dev1/other"], status="not-sent", stale=True)
        # A stopped service keeps its socket and answers nothing: the first
        # entry times out, the others of that service are skipped.
        self.sysinfo.send_signal(signal.SIGSTOP)
        self.addCleanup(self.sysinfo.send_signal, signal.SIGCONT)
        state = self.wait_retained(
            lambda s: json.loads(s["kel/dev1/host"])["status"] == "skipped")
        self.assert_state(state["kel/dev1/uptime"], status="timeout", stale=True)
        self.assert_state(state["kel/dev1/echo"], status="skipped", value="x", stale=True)
        self.assert_state(state["kel/dev1/host"], status="skipped", stale=True)
        self.sysinfo.send_signal(signal.SIGCONT)
        state = self.wait_retained(
            lambda s: json.loads(s["kel/dev1/host"])["status"] == "ok")
        self.assert_state(state["kel/dev1/echo"], value="x")
        # A service that ended has no socket: its first entry is not sent, the
        # others are skipped, all keep their last values.
        self.sysinfo.send_signal(signal.SIGTERM)
        self.assertEqual(self.sysinfo.wait(timeout=WAIT), 0)
        state = self.wait_retained(
            lambda s: json.loads(s["kel/dev1/host"])["status"] == "skipped")
        self.assert_state(state["kel/dev1/uptime"], status="not-sent", stale=True)
        self.assert_state(state["kel/dev1/echo"], status="skipped", value="x", stale=True)
        self.assertRegex(json.loads(state["kel/dev1/uptime"])["error"], r"no service 'sysinfo'")


class Password(BridgeTest):
    SECRET = "s3cret-Pa55"

    def setUp(self):
        workdir = tempfile.mkdtemp(prefix="kel-mqtt-pw-")
        self.addCleanup(shutil.rmtree, workdir, True)
        self.pwfile = os.path.join(workdir, "passwd")
        subprocess.run([shutil.which("mosquitto_passwd", path=CLIENTS + ":" + os.defpath) or
                        "mosquitto_passwd", "-b", "-c", self.pwfile, "dev", self.SECRET],
                       check=True, capture_output=True, timeout=WAIT)
        self.broker_conf = f"allow_anonymous false\npassword_file {self.pwfile}\n"
        self.client_args = ["-u", "dev", "-P", self.SECRET]
        super().setUp()

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_password_from_file_and_environment(self):
        cases = [
            ("file", ["--password-file", self.write("pw", self.SECRET + "\n")], {}),
            ("environment", [], {"KEL_MQTT_PASSWORD": self.SECRET}),
        ]
        for name, args, env in cases:
            with self.subTest(name):
                device = "dev-" + name
                bridge = self.start_bridge("--username", "dev", *args, device=device, env=env)
                got = self.wait_retained(lambda s: len(s) == 5, prefix=f"kel/{device}/")
                self.assertEqual(got[f"kel/{device}/$online"], "1")
                self.stop_bridge(bridge)
                log = bridge.log.all()
                self.assertNotIn(self.SECRET, log)

    def test_wrong_or_missing_password(self):
        cases = [
            ("wrong", ["--username", "dev", "--password-file", self.write("bad", "nope\n")]),
            ("none", ["--username", "dev"]),
            ("anonymous", []),
        ]
        for name, args in cases:
            with self.subTest(name):
                bridge = self.start_bridge(*args)
                line = bridge.log.wait_for(r"connection refused")
                self.assertRegex(line, r"[Nn]ot authori[sz]ed|[Bb]ad user name or password")
                self.assertIsNone(bridge.poll(), "it keeps trying")
                self.stop_bridge(bridge)
                self.assertEqual(self.retained(), {})

    def test_password_never_on_the_command_line(self):
        cases = [
            # args, error
            # getopt would take these for --password-file, and the password
            # for a file name that the error then shows.
            (["--password", "x"], r"^kel-mqtt: there is no --password option: "),
            (["--password=x"], r"^kel-mqtt: there is no --password option: "),
            (["--pass", "x"], r"^kel-mqtt: there is no --password option: "),
            (["--password-file", "/nonexistent"], r"needs --username"),
            (["--username", "dev", "--password-file", "/nonexistent"],
             r"^kel-mqtt: password file /nonexistent: No such file"),
            (["--username", "dev", "--password-file", "/dev/null"], r"first line must hold"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                bridge = self.start_bridge(*args)
                self.assertEqual(bridge.wait(timeout=WAIT), 2)
                log = bridge.log.all()
                self.assertRegex(log, error)
                self.assertNotRegex(log, r"\bx\b")
        bridge = self.start_bridge(env={"KEL_MQTT_PASSWORD": self.SECRET})
        self.assertEqual(bridge.wait(timeout=WAIT), 2)
        self.assertRegex(bridge.log.all(), r"KEL_MQTT_PASSWORD is set but --username is not")


class Tls(BridgeTest):
    def setUp(self):
        self.pki = tempfile.mkdtemp(prefix="kel-mqtt-tls-")
        self.addCleanup(shutil.rmtree, self.pki, True)
        for name in ("ca", "other-ca"):
            self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
                         "-subj", f"/CN=test {name}")
        self.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        with open(os.path.join(self.pki, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        self.openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
        os.chmod(os.path.join(self.pki, "server.key"), 0o644)
        self.broker_conf = (f"allow_anonymous true\ncafile {self.pki}/ca.pem\n"
                            f"certfile {self.pki}/server.pem\nkeyfile {self.pki}/server.key\n")
        self.client_args = ["--cafile", f"{self.pki}/ca.pem"]
        super().setUp()

    def openssl(self, *args):
        subprocess.run(["openssl"] + list(args), cwd=self.pki, check=True, capture_output=True,
                       timeout=WAIT)

    def test_tls_with_the_right_and_a_wrong_authority(self):
        bridge = self.start_bridge("--cafile", f"{self.pki}/ca.pem")
        state = self.wait_retained(lambda s: len(s) == 5)
        self.assertEqual(state["kel/dev1/$online"], "1")
        self.assert_state(state["kel/dev1/greeting"], value="hello, world")
        self.stop_bridge(bridge)
        # A certificate that the given authority did not sign: no session.
        bridge = self.start_bridge("--cafile", f"{self.pki}/other-ca.pem", device="dev2")
        bridge.log.wait_for(r"broker 127\.0\.0\.1:\d+: A TLS error occurred; retrying in")
        self.assertIsNone(bridge.poll())
        self.stop_bridge(bridge)
        self.assertEqual(self.retained("kel/dev2/"), {})


    def test_client_certificate(self):
        self.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=dev1")
        self.openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "client.pem", "-days", "2")
        workdir = tempfile.mkdtemp(prefix="kel-mqtt-cert-", dir=self.tmp)
        strict = Broker(workdir, self.broker_conf + "require_certificate true\n").start()
        self.addCleanup(strict.stop)
        ca = ["--cafile", f"{self.pki}/ca.pem"]
        cases = [
            ("with a certificate", ["--cert", f"{self.pki}/client.pem",
                                    "--key", f"{self.pki}/client.key"], r"connected to broker"),
            ("without one", [], r"; retrying in"),
        ]
        for name, args, logged in cases:
            with self.subTest(name):
                bridge = self.start_bridge(*ca, *args, port=strict.port)
                bridge.log.wait_for(logged)
                self.stop_bridge(bridge)


class Usage(unittest.TestCase):
    def run_bridge(self, *args):
        return subprocess.run([BRIDGE] + list(args), capture_output=True, text=True,
                              timeout=WAIT)

    def test_help_and_version(self):
        r = self.run_bridge("--help")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("Usage: kel-mqtt TABLE --broker HOST:PORT --device ID"))
        for line in r.stdout.splitlines():
            self.assertLess(len(line), 80, line)
        r = self.run_bridge("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^kel-mqtt \d+\.\d+\.\d+\n$")

    def test_bad_command_lines(self):
        with tempfile.NamedTemporaryFile("w", suffix=".table") as table:
            table.write("a = sysinfo:uptime\n")
            table.flush()
            ok = [table.name, "--broker", "127.0.0.1:1", "--device", "d"]
            cases = [
                ([table.name, "--device", "d"], r"--broker HOST:PORT is needed"),
                ([table.name, "--broker", "h:1"], r"--device ID is needed"),
                (["--broker", "h:1", "--device", "d"], r"exactly one TABLE"),
                (ok + ["--device", "a/b"], r"device id may hold only"),
                (ok + ["--device", "+"], r"device id may hold only"),
                (ok + ["--device", ""], r"device id has an empty topic level"),
                (ok + ["--prefix", "a//b"], r"prefix has an empty topic level"),
                (ok + ["--prefix", "site/#"], r"prefix may hold only"),
                (ok + ["--broker", "h:0"], r"broker port must be 1 to 65535"),
                (ok + ["--broker", "h:x"], r"broker port must be 1 to 65535"),
                (ok + ["--broker", ":1883"], r"has no host"),
                (ok + ["--broker", "::1:1883"], r"write IPv6 as \[ADDRESS\]:PORT"),
                (ok + ["--interval", "0"], r"--interval wants seconds"),
                (ok + ["--protocol", "4"], r"--protocol wants 5 or 3.1.1"),
                (ok + ["--cert", "c.pem", "--key", "k.pem"], r"need --cafile or --capath"),
                (ok + ["--cafile", "ca.pem", "--cert", "c.pem"], r"go together"),
                (ok + ["--cafile", "/nonexistent/ca.pem"],
                 r"--cafile /nonexistent/ca.pem: No such file or directory"),
                (ok + ["--bogus"], r"unknown option '--bogus'"),
            ]
            for args, error in cases:
                with self.subTest(args=args):
                    r = self.run_bridge(*args)
                    self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                    self.assertRegex(r.stderr, error)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            with tempfile.NamedTemporaryFile("w", suffix=".table") as dup:
                dup.write("a b = sysinfo:uptime\na b = sysinfo:load\n")
                dup.flush()
                r = self.run_bridge(dup.name, "--broker", "h", "--device", "d")
                self.assertEqual(r.returncode, 2)
                self.assertRegex(r.stderr, r":2: label 'a b' is used twice")


def main():
    global BRIDGE, SYSINFO, MOSQUITTO, CLIENTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--sysinfo", required=True)
    parser.add_argument("--mosquitto", required=True)
    parser.add_argument("--clients", required=True)
    args, rest = parser.parse_known_args()
    BRIDGE, SYSINFO, MOSQUITTO, CLIENTS = args.bridge, args.sysinfo, args.mosquitto, args.clients
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
