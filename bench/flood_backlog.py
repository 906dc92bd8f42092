#!/usr/bin/python3
"""Prints how a flood at the CAP holds back the real REs' descriptions.

    bench/flood_backlog.py [--rate N] [--seconds S] [--logs] [--against DIR|COMMIT] [--rounds N]

Starts a CAP and two REs, then a client with the mesh's credentials publishes
N messages a second for S seconds on the CAP's topic (descriptions of its own
address, the only ones the broker lets through, with stale digests, unknown
methods, text that is no JSON). Meanwhile the
CAP's log is read every 0.1 s and each description of a real RE is stamped as
it appears. Prints the largest gap between two handled descriptions of each
RE, the time the CAP took to be quiet again after the flood ended, how many
messages it dropped, and its resident memory before and after; with
--against, the same of a second build (started by this tree's launcher, as
the tests' mesh fixture does) and a table of both with the ratios. Asserts
nothing.

With --logs the flood is of relayed log lines ("re_log", 2000 a second for 20 s
unless given) from one member while a second member pushes ("common_push")
every 2 s; it prints, per sender, what was sent, what the CAP handled and what
it dropped, and the CAP's CPU time over the flood.
"""

import argparse
import os
import re
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))
import builds  # noqa: E402

from conftest import Mesh, connect_member, member_address, member_client  # noqa: E402
from test_flood import flood_messages, log_flood_with_pushes  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class LogWatch(threading.Thread):
    """Stamps each new description of the given REs in the CAP's log."""

    def __init__(self, log, ips):
        super().__init__(daemon=True)
        self.log, self.ips, self.stop = log, ips, threading.Event()
        self.seen = {ip: [] for ip in ips}
        self.last_growth = time.monotonic()

    def run(self):
        offset = 0
        while not self.stop.is_set():
            with open(self.log, "rb") as f:
                f.seek(offset)
                chunk = f.read()
            if chunk:
                self.last_growth = time.monotonic()
                cut = chunk.rfind(b"\n") + 1
                offset += cut
                now = time.monotonic()
                for line in chunk[:cut].split(b"\n"):
                    if b'"method":"description"' not in line:
                        continue
                    for ip in self.ips:
                        if f'\\"ip\\":\\"{ip}\\"'.encode() in line or f'"ip":"{ip}"'.encode() in line:
                            self.seen[ip].append(now)
            time.sleep(0.1)


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Its own and its waited-for children's (the logger runs).
    return sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def counted(log, pattern):
    """The sum of the counts that pattern's group finds in a log."""
    return sum(int(n) for n in re.findall(pattern, log))


def log_flood(mesh, rate, seconds):
    pid = mesh.daemon_pid("cap")
    cpu_before = cpu_s(pid)
    sent, markers, start = log_flood_with_pushes(mesh, "log-flood-bench", rate, seconds)
    time.sleep(4)
    took = time.monotonic() - start
    cpu = cpu_s(pid) - cpu_before
    log = mesh.log("cap")
    pushes = sum(f"recv common_push from RE {m}" in log for m in markers)
    queue_dropped = counted(log, r"inbound queue full, (\d+) messages dropped")
    budget_dropped = counted(log, r"(\d+) relayed log lines dropped over the budget")
    broker = (mesh.dir / "broker" / "mosquitto.log").read_text(errors="replace")
    refused = counted(broker, r"client log-flood-bench from \S+: (\d+) relayed log lines over")
    print(f"log flood: {sent} re_log in {seconds} s from one member, {len(markers)} common_push from another")
    print(f"re_log: {sent - refused - queue_dropped - budget_dropped} relayed, {refused} dropped by the broker "
          f"(its budget per client), {queue_dropped} dropped at the CAP's inbound queue (any sender), "
          f"{budget_dropped} over the CAP's relay budget")
    print(f"common_push: {pushes} of {len(markers)} handled")
    print(f"cap cpu (with its children): {cpu:.2f} s over {took:.1f} s ({100 * cpu / took:.0f} %)")
    return {"re_log relayed": sent - refused - queue_dropped - budget_dropped, "re_log dropped by the broker": refused,
            "dropped at the CAP's inbound queue": queue_dropped, "dropped over the CAP's relay budget": budget_dropped,
            "common_push handled": pushes, "CAP CPU over the flood, s": cpu}


def measure_logs(args):
    with tempfile.TemporaryDirectory(prefix="vn-flood-") as tmp:
        mesh = Mesh(Path(tmp) / "mesh")
        mesh.run("up", "--res", "1", "--log-level", "7")
        try:
            time.sleep(15)
            return log_flood(mesh, args.rate, args.seconds or 20)
        finally:
            mesh.run("down", check=False)


def measure(args):
    seconds = args.seconds or 10
    with tempfile.TemporaryDirectory(prefix="vn-flood-") as tmp:
        mesh = Mesh(Path(tmp) / "mesh")
        mesh.run("up", "--res", "2", "--log-level", "7")
        try:
            ips = [mesh.node(re)["ip"] for re in ("re1", "re2")]
            pid = mesh.daemon_pid("cap")
            time.sleep(15)
            before = rss_kib(pid)
            watch = LogWatch(mesh.dir / "cap" / "daemon.log", ips)
            watch.start()
            client = member_client(mesh, client_id="flood-bench")
            connect_member(mesh, client)
            client.loop_start()
            time.sleep(1)
            cap_ip = mesh.node("cap")["ip"]
            messages = flood_messages(member_address(mesh))
            per_tick = max(1, args.rate // 100)
            start = time.monotonic()
            sent = 0
            while time.monotonic() - start < seconds:
                for _ in range(per_tick):
                    client.publish(f"CAP/{cap_ip}", messages[sent % len(messages)], qos=0)
                    sent += 1
                pause = start + (sent // per_tick) * 0.01 - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            end = time.monotonic()
            client.loop_stop()
            client.disconnect()
            while time.monotonic() - watch.last_growth < 3 and time.monotonic() - end < 300:
                time.sleep(0.2)
            quiet = watch.last_growth - end
            time.sleep(12)
            watch.stop.set()
            watch.join()
            after = rss_kib(pid)
            dropped = sum(int(w) for w in
                          [line.split("inbound queue full, ")[1].split()[0]
                           for line in mesh.log("cap").splitlines() if "inbound queue full, " in line])
            print(f"flood: {sent} messages in {end - start:.1f} s")
            print(f"cap busy after the flood: {max(quiet, 0):.1f} s (log still growing)")
            print(f"cap dropped: {dropped} messages")
            largest = 0.0
            for ip in ips:
                stamps = [t for t in watch.seen[ip] if t >= start - 10]
                gaps = [b - a for a, b in zip(stamps, stamps[1:])]
                largest = max(largest, max(gaps, default=0))
                print(f"{ip}: {len(stamps)} descriptions handled, largest gap {max(gaps, default=0):.1f} s")
            print(f"cap resident: {before} KiB before, {after} KiB after")
            return {"messages sent": sent, "CAP busy after the flood, s": max(quiet, 0),
                    "messages the CAP dropped": dropped, "largest gap between an RE's descriptions, s": largest,
                    "CAP resident before, KiB": before, "CAP resident after, KiB": after}
        finally:
            mesh.run("down", check=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--seconds", type=int)
    ap.add_argument("--logs", action="store_true")
    builds.add_arguments(ap)
    args = ap.parse_args()
    builds.run(args, lambda build: measure_logs(args) if args.logs else measure(args))


if __name__ == "__main__":
    main()
