#!/usr/bin/python3
"""Prints the memory and CPU figures of a running simulated mesh.

    bench/mesh_budget.py [--res N] [--seconds S] [--against DIR|COMMIT] [--rounds N]

Starts a mesh with the launcher, lets it settle, then for S seconds
measures each daemon's private memory (Private_Clean + Private_Dirty of
/proc/PID/smaps_rollup) and CPU time, next to a plain mosquitto_sub client
connected to the same broker with valid credentials: the reference for the
memory budget (every daemon within 1.5x of it). With --against, the same of
a second build (builds.py) and a table of both with the ratios. Prints
figures; asserts nothing.
"""

import argparse
import hashlib
import json
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import builds  # noqa: E402
from builds import launcher_run  # noqa: E402


def private_kib(pid):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reference_client(workdir, state, topic="CAP/#", stdout=subprocess.DEVNULL, node=0, output_format=None):
    """mosquitto_sub with credentials the broker's check accepts, connecting
    from a node's address (the CAP's unless node names another's index): the
    broker lets only the CAP read the CAP's topics, and an RE only "RE/ALL"
    and its own; any other topic it refuses, and the client would exit before
    it is measured."""
    who = state["nodes"][node]
    cap = state["nodes"][0]
    key = (workdir / "broker" / "bh_key").read_text().strip()
    rand = "".join(secrets.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(14))
    user = f"VN{rand}_0000000000_{who['bh_mac']}"
    secret = hashlib.sha256(f"{rand}_{key}".encode()).hexdigest()
    extra = ["-F", output_format] if output_format else []
    return subprocess.Popen(
        ["mosquitto_sub", "-h", cap["ip"], "-A", who["ip"], "-p", "8883", "-V", "mqttv5", "--cafile",
         str(workdir / "broker" / "ca.crt"), "--insecure", "-u", user, "-P", secret, "-t", topic, *extra],
        stdout=stdout, stderr=subprocess.DEVNULL)


def measure(build, args):
    with tempfile.TemporaryDirectory(prefix="vn-bench-") as tmp:
        workdir = Path(tmp) / "mesh"
        launcher_run(build.launcher, "up", "--res", str(args.res), workdir=workdir)
        try:
            state = json.loads((workdir / "mesh.json").read_text())
            daemons = {p["what"].split()[0]: p["pid"] for p in state["pids"] if p["what"].endswith(" daemon")}
            ref = reference_client(workdir, state)
            time.sleep(5)
            start_cpu = {n: cpu_seconds(pid) for n, pid in daemons.items()}
            time.sleep(args.seconds)
            ref_kib = private_kib(ref.pid)
            print(f"reference mosquitto_sub: {ref_kib} KiB private")
            print(f"{'node':6} {'private KiB':>12} {'x ref':>6} {'CPU ms over ' + str(args.seconds) + ' s':>18}")
            kib, cpu_ms = {}, {}
            for name, pid in daemons.items():
                kib[name] = private_kib(pid)
                cpu_ms[name] = (cpu_seconds(pid) - start_cpu[name]) * 1000
                print(f"{name:6} {kib[name]:12d} {kib[name] / ref_kib:6.2f} {cpu_ms[name]:18.0f}")
            ref.terminate()
            ref.wait()
        finally:
            launcher_run(build.launcher, "down", workdir=workdir)
    res = [n for n in daemons if n != "cap"]
    re_kib = statistics.median(kib[n] for n in res) if res else None
    return {
        "mosquitto_sub private memory, KiB": ref_kib,
        "CAP private memory, KiB": kib["cap"],
        "RE private memory (median), KiB": re_kib,
        "CAP private memory / mosquitto_sub": kib["cap"] / ref_kib,
        "RE private memory / mosquitto_sub": re_kib / ref_kib if re_kib else None,
        "CAP CPU over the window, ms": cpu_ms["cap"],
        "RE CPU over the window (median), ms": statistics.median(cpu_ms[n] for n in res) if res else None,
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--res", type=int, default=2)
    parser.add_argument("--seconds", type=int, default=60)
    builds.add_arguments(parser)
    args = parser.parse_args(argv)
    builds.run(args, lambda build: measure(build, args))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
