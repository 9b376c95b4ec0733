#!/usr/bin/env python3
"""A fleet of kel-mqtt bridges on one machine, publishing to one broker.

Starts a private mosquitto on a free loopback port, then for each device a
kel-sysinfo in a runtime directory of its own and a kel-mqtt bridge for it,
and one subscriber on kel/+/+ that stamps every message as it arrives. It runs
the fleet twice in one go: with one device (the baseline) and with --devices
devices, and reports for each

  - how many devices the subscriber saw,
  - the CPU (percent of one core) and RSS of the broker and of the bridges,
  - the end-to-end delay from a value change to the subscriber: each table
    holds sysinfo:time, whose value changes at every whole second, so the
    delay of a message is its arrival time minus the second its value names
    (this includes the wait for the next table run, up to --interval),
  - the delay from the start of the table run that read the value to the
    subscriber (the payload's "time"),

as median and 99th percentile, and the ratio of each figure against the
baseline.

usage: bench/mqtt_fleet.py [--bin build/ci/bin] [--devices 100] [--seconds 30]
                           [--interval 0.25]
"""

import argparse
import calendar
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TABLE = """\
time     = sysinfo:time
uptime   = sysinfo:uptime
load     = sysinfo:load
mem.free = sysinfo:mem.free
hostname = sysinfo:hostname
"""
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_port(port, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit("mosquitto did not start")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def run_fleet(args, devices, work):
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"user {pwd.getpwuid(os.getuid()).pw_name}\nlistener {port} 127.0.0.1\n"
                "allow_anonymous true\npersistence false\nlog_type error\n")
    procs = []
    broker = subprocess.Popen([args.mosquitto, "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    procs.append(broker)
    wait_port(port, broker)
    out_path = os.path.join(work, f"sub-{devices}.txt")
    out = open(out_path, "w")
    sub = subprocess.Popen([args.clients + "/mosquitto_sub", "-p", str(port), "-V", "5",
                            "-t", "kel/+/+", "-F", "%U %t %p"], stdout=out,
                           stderr=subprocess.DEVNULL)
    procs.append(sub)
    bridges = []
    try:
        table = os.path.join(work, "fleet.table")
        with open(table, "w") as f:
            f.write(TABLE)
        for i in range(devices):
            rundir = os.path.join(work, f"run-{devices}-{i}")
            os.mkdir(rundir, 0o700)
            env = dict(os.environ, KEL_RUNTIME_DIR=rundir)
            service = subprocess.Popen([os.path.join(args.bin, "kel-sysinfo")], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
            procs.append(service)
            if "serving" not in service.stdout.readline():
                sys.exit("kel-sysinfo did not start")
            bridge = subprocess.Popen(
                [os.path.join(args.bin, "kel-mqtt"), table, "--broker", f"127.0.0.1:{port}",
                 "--device", f"dev{i:03d}", "--interval", str(args.interval)],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(bridge)
            bridges.append(bridge)
        time.sleep(args.warmup)  # the fleet settles: every bridge connected and published
        start_wall = time.time()
        start = time.monotonic()
        broker_cpu0 = cpu_ticks(broker.pid)
        bridge_cpu0 = [cpu_ticks(b.pid) for b in bridges]
        time.sleep(args.seconds)
        wall = time.monotonic() - start
        broker_cpu = (cpu_ticks(broker.pid) - broker_cpu0) / CLK_TCK / wall * 100
        bridge_cpu = [(cpu_ticks(b.pid) - c) / CLK_TCK / wall * 100
                      for b, c in zip(bridges, bridge_cpu0)]
        broker_rss = rss_kib(broker.pid)
        bridge_rss = [rss_kib(b.pid) for b in bridges]
        end_wall = time.time()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        out.close()

    change_delays, run_delays, seen = [], [], set()
    with open(out_path) as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) != 3:
                continue
            stamp, topic, payload = float(parts[0]), parts[1], parts[2]
            seen.add(topic.split("/")[1])
            if not (start_wall <= stamp <= end_wall) or not topic.endswith("/time"):
                continue
            state = json.loads(payload)
            if state["status"] != "ok":
                continue
            changed = calendar.timegm(time.strptime(state["value"], "%Y-%m-%dT%H:%M:%SZ"))
            change_delays.append(stamp - changed)
            ran = calendar.timegm(time.strptime(state["time"][:19], "%Y-%m-%dT%H:%M:%S"))
            run_delays.append(stamp - (ran + int(state["time"][20:23]) / 1000))
    if not change_delays:
        sys.exit(f"{devices} devices: the subscriber saw no change of time")
    return {
        "devices": devices,
        "seen": len(seen),
        "messages": len(change_delays),
        "broker_cpu": broker_cpu,
        "broker_rss": broker_rss,
        "bridge_cpu": statistics.mean(bridge_cpu),
        "bridge_cpu_max": max(bridge_cpu),
        "bridge_rss": statistics.mean(bridge_rss),
        "bridge_rss_max": max(bridge_rss),
        "change_p50": statistics.median(change_delays) * 1000,
        "change_p99": percentile(change_delays, 99) * 1000,
        "run_p50": statistics.median(run_delays) * 1000,
        "run_p99": percentile(run_delays, 99) * 1000,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/ci/bin")
    parser.add_argument("--mosquitto", default=shutil.which("mosquitto", path="/usr/sbin:"
                                                            + os.environ.get("PATH", "")))
    parser.add_argument("--clients", default=os.path.dirname(shutil.which("mosquitto_sub") or
                                                             "/usr/bin/mosquitto_sub"))
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--warmup", type=float, default=5)
    parser.add_argument("--interval", type=float, default=0.25)
    args = parser.parse_args()
    if not args.mosquitto:
        sys.exit("no mosquitto (Debian package: mosquitto)")
    work = tempfile.mkdtemp(prefix="kel-fleet-")
    try:
        results = [run_fleet(args, 1, work), run_fleet(args, args.devices, work)]
    finally:
        shutil.rmtree(work, True)
    base = results[0]
    print(f"machine: {os.cpu_count()} CPUs, interval {args.interval} s, "
          f"{args.seconds:g} s measured per fleet, table of {TABLE.count(chr(10))} entries")
    rows = [
        ("devices seen by the subscriber", "seen", "{:.0f}"),
        ("time changes received", "messages", "{:.0f}"),
        ("broker CPU, % of a core", "broker_cpu", "{:.2f}"),
        ("broker RSS, KiB", "broker_rss", "{:.0f}"),
        ("bridge CPU, % of a core (mean)", "bridge_cpu", "{:.2f}"),
        ("bridge CPU, % of a core (max)", "bridge_cpu_max", "{:.2f}"),
        ("bridge RSS, KiB (mean)", "bridge_rss", "{:.0f}"),
        ("bridge RSS, KiB (max)", "bridge_rss_max", "{:.0f}"),
        ("value change -> subscriber, ms p50", "change_p50", "{:.1f}"),
        ("value change -> subscriber, ms p99", "change_p99", "{:.1f}"),
        ("table run -> subscriber, ms p50", "run_p50", "{:.1f}"),
        ("table run -> subscriber, ms p99", "run_p99", "{:.1f}"),
    ]
    print(f"{'':38} {'1 device':>10} {str(args.devices) + ' devices':>12} {'ratio':>7}")
    for label, key, fmt in rows:
        b, r = base[key], results[1][key]
        ratio = f"{r / b:.2f}" if b else "-"
        print(f"{label:38} {fmt.format(b):>10} {fmt.format(r):>12} {ratio:>7}")


if __name__ == "__main__":
    main()
