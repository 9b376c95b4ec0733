#!/usr/bin/env python3
"""kel-web under load, each figure against a baseline of the same run.

  1. /api/table of a 100-entry table against /bench/static, the same server
     answering a fixed buffer of the same JSON (wrk, rounds taken in turn);
  2. 200 clients on /events: queries per run at the service with and without
     them, and the gateway's CPU between runs with them connected;
  3. the gateway's peak RSS with a 1,000-entry table (every value a number, so
     every entry keeps a chart history), against a 1-entry table.

usage: bench/web.sh [--short]      (builds optimised, then runs this)
       bench/web_bench.py --bin DIR [--short] [--json FILE]
"""

import argparse
import json
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

WAIT = 60


def cpu_seconds(pid):
    """CPU time of every thread of pid, in seconds, to the nanosecond
    (schedstat), where the clock ticks of /proc/PID/stat count 10 ms."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def fetch(url):
    with urllib.request.urlopen(url, timeout=WAIT) as r:
        return r.read()


def metric(base, name):
    text = fetch(base + "metrics").decode()
    return sum(float(v) for v in re.findall(rf"^{name}(?:{{[^}}]*}})? (\S+)$", text, re.M))


class Bench:
    def __init__(self, bindir):
        self.bindir = bindir
        self.dir = tempfile.mkdtemp(prefix="kel-web-bench-")
        self.rundir = os.path.join(self.dir, "run")
        os.mkdir(self.rundir, 0o700)
        self.env = dict(os.environ, KEL_RUNTIME_DIR=self.rundir)
        self.procs = []
        self.asks = 0
        self.asks_lock = threading.Lock()

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=WAIT)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_service(self):
        p = subprocess.Popen([os.path.join(self.bindir, "kel-sysinfo"), "--verbose"],
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        assert "serving" in p.stdout.readline()
        self.procs.append(p)

        def count():
            for line in iter(p.stderr.readline, ""):
                if " asks '" in line:
                    with self.asks_lock:
                        self.asks += 1
        threading.Thread(target=count, daemon=True).start()

    def asked(self):
        with self.asks_lock:
            return self.asks

    def start_web(self, lines, interval):
        path = os.path.join(self.dir, f"t{len(self.procs)}.table")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        p = subprocess.Popen([os.path.join(self.bindir, "kel-web-bench"), path, "--listen",
                              "127.0.0.1:0", "--interval", str(interval), "--max-connections",
                              "1000"], env=self.env, stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline()
        m = re.search(r"on (http://\S+/)$", line)
        assert m, line
        self.procs.append(p)
        return p, m.group(1)

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=WAIT)
        self.procs.remove(p)


def wait_runs(base, at_least):
    deadline = time.monotonic() + WAIT * 5
    while metric(base, "kel_web_runs_total") < at_least:
        if time.monotonic() > deadline:
            raise RuntimeError("the gateway does not get its runs done")
        time.sleep(0.1)


def wrk(url, seconds, connections):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", url],
                         capture_output=True, text=True, check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


class StreamClients:
    """n event-stream clients on one thread, reading whatever comes."""

    def __init__(self, host, port, n):
        self.sel = selectors.DefaultSelector()
        self.socks = []
        self.received = 0
        for _ in range(n):
            s = socket.create_connection((host, port), timeout=WAIT)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
            self.socks.append(s)
        self.snapshots = {s: False for s in self.socks}
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            for key, _ in self.sel.select(0.2):
                try:
                    data = key.fileobj.recv(1 << 16)
                except BlockingIOError:
                    continue
                if not data:
                    self.sel.unregister(key.fileobj)
                    continue
                self.received += len(data)
                if b"event: snapshot" in data:
                    self.snapshots[key.fileobj] = True

    def wait_for_snapshots(self):
        deadline = time.monotonic() + WAIT
        while not all(self.snapshots.values()):
            if time.monotonic() > deadline:
                raise RuntimeError("not every client got its snapshot")
            time.sleep(0.05)

    def close(self):
        self.stopping = True
        self.thread.join()
        for s in self.socks:
            s.close()


def bench_table(b, short):
    keys = ["uptime", "load", "mem.free", "time", "hostname"]
    lines = [f"e{i:03d} = sysinfo:" + (keys[i % 5] if i % 2 else f"echo value {i}")
             for i in range(100)]
    p, base = b.start_web(lines, 1)
    wait_runs(base, 2)
    table_size = len(fetch(base + "api/table"))
    static_size = len(fetch(base + "bench/static"))
    seconds, rounds = (1, 2) if short else (5, 5)
    ratios, table_rates, static_rates = [], [], []
    for _ in range(rounds):
        t = wrk(base + "api/table", seconds, 32)
        s = wrk(base + "bench/static", seconds, 32)
        table_rates.append(t)
        static_rates.append(s)
        ratios.append(t / s)
    b.stop(p)
    return {"table_bytes": table_size, "static_bytes": static_size,
            "table_rps": table_rates, "static_rps": static_rates,
            "ratio_median": statistics.median(ratios), "ratios": ratios}


def bench_streams(b, short):
    lines = [f"e{i} = sysinfo:" + ("uptime" if i % 2 else f"echo {i}") for i in range(20)]
    window = 3 if short else 8

    def per_run(pid, base, clients):
        runs0, asks0 = metric(base, "kel_web_runs_total"), b.asked()
        cpu0 = cpu_seconds(pid)
        time.sleep(window)  # a measuring window, not a synchronisation
        runs, asks = metric(base, "kel_web_runs_total") - runs0, b.asked() - asks0
        return {"clients": clients, "runs": runs, "queries_per_run": asks / runs,
                "cpu_s_per_run": (cpu_seconds(pid) - cpu0) / runs}

    p, base = b.start_web(lines, 0.5)
    host, port = re.match(r"http://([\d.]+):(\d+)/", base).groups()
    wait_runs(base, 2)
    alone = per_run(p.pid, base, 0)
    clients = StreamClients(host, int(port), 200)
    clients.wait_for_snapshots()
    crowd = per_run(p.pid, base, 200)
    clients.close()
    b.stop(p)

    # Between runs: a long interval, 200 clients connected after the first
    # run, the CPU the gateway takes while no run is due.
    p, base = b.start_web(lines, 120)
    clients = StreamClients(host, int(re.match(r"http://[\d.]+:(\d+)/", base).group(1)), 200)
    clients.wait_for_snapshots()
    cpu0 = cpu_seconds(p.pid)
    time.sleep(window)  # a measuring window
    idle = (cpu_seconds(p.pid) - cpu0) / window
    clients.close()
    b.stop(p)
    return {"alone": alone, "with_200": crowd,
            "queries_ratio": crowd["queries_per_run"] / alone["queries_per_run"],
            "idle_core_share_with_200": idle, "window_s": window}


def bench_rss(b, short):
    results = {}
    runs = 20 if short else 170  # 170 runs fill every entry's chart ring (150 points)
    for entries in (1, 1000):
        lines = [f"e{i} = sysinfo:echo {i}.5" for i in range(entries)]
        p, base = b.start_web(lines, 0.02)
        wait_runs(base, runs)
        # What a page costs the gateway: the snapshot with every history.
        host, port = re.match(r"http://([\d.]+):(\d+)/", base).groups()
        clients = StreamClients(host, int(port), 2)
        clients.wait_for_snapshots()
        fetch(base + "api/table")
        fetch(base + "metrics")
        results[entries] = {"rss_kib": status_kib(p.pid, "VmRSS"),
                            "peak_kib": status_kib(p.pid, "VmHWM")}
        clients.close()
        b.stop(p)
    return {"entries_1": results[1], "entries_1000": results[1000],
            "peak_ratio_to_16MiB": results[1000]["peak_kib"] / (16 * 1024)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--json")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("web_bench: wrk not found (Debian: apt-get install wrk)")
    b = Bench(args.bin)
    try:
        b.start_service()
        report = {"table": bench_table(b, args.short), "streams": bench_streams(b, args.short),
                  "rss": bench_rss(b, args.short)}
    finally:
        b.close()
    t, s, r = report["table"], report["streams"], report["rss"]
    print(f"/api/table ({t['table_bytes']} B) vs fixed buffer ({t['static_bytes']} B): "
          f"ratio {t['ratio_median']:.2f} (median of {len(t['ratios'])} rounds; "
          f"{statistics.median(t['table_rps']):.0f} vs {statistics.median(t['static_rps']):.0f} "
          f"requests/s)")
    print(f"200 event clients: queries per run {s['with_200']['queries_per_run']:.2f} vs "
          f"{s['alone']['queries_per_run']:.2f} alone (ratio {s['queries_ratio']:.2f}); "
          f"CPU per run {s['with_200']['cpu_s_per_run'] * 1000:.2f} ms vs "
          f"{s['alone']['cpu_s_per_run'] * 1000:.2f} ms alone; between runs "
          f"{s['idle_core_share_with_200'] * 100:.4f} % of a core over {s['window_s']} s")
    print(f"RSS peak: {r['entries_1000']['peak_kib'] / 1024:.1f} MiB with 1000 entries, "
          f"{r['entries_1']['peak_kib'] / 1024:.1f} MiB with 1; "
          f"{r['peak_ratio_to_16MiB']:.2f} of 16 MiB")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    main()
