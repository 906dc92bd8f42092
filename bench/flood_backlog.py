#!/usr/bin/python3
"""Prints how a flood at the CAP holds back the real REs' descriptions.

    bench/flood_backlog.py [--rate N] [--seconds S] [--against DIR|COMMIT] [--rounds N]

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
"""

import argparse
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
from test_flood import flood_messages  # noqa: E402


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


def measure(args):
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
            while time.monotonic() - start < args.seconds:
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
    ap.add_argument("--seconds", type=int, default=10)
    builds.add_arguments(ap)
    args = ap.parse_args()
    builds.run(args, lambda build: measure(args))


if __name__ == "__main__":
    main()
