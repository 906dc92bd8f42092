#!/usr/bin/python3
"""Prints the memory and CPU figures of a running simulated mesh.

    bench/mesh_budget.py [--res N] [--seconds S]

Starts a mesh with the launcher, lets it settle, then for S seconds
measures each daemon's private memory (Private_Clean + Private_Dirty of
/proc/PID/smaps_rollup) and CPU time, next to a plain mosquitto_sub client
connected to the same broker with valid credentials: the reference for the
memory budget (an RE within 1.5x, the CAP within 2x of it). Prints figures;
asserts nothing.
"""

import argparse
import hashlib
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
LAUNCHER = REPO / "sim" / "mesh" / "mesh"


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


def mesh(*args, workdir):
    return subprocess.run(["/usr/bin/python3", str(LAUNCHER), *args, "--dir", str(workdir)],
                          check=True, capture_output=True, text=True).stdout


def reference_client(workdir, state, topic="CAP/#", stdout=subprocess.DEVNULL):
    """mosquitto_sub with credentials the broker's check accepts, connecting
    from the CAP's address: the broker lets only the CAP read the CAP's topics,
    and refuses any other topic to a client from there (it would exit before
    it is measured)."""
    cap = state["nodes"][0]
    key = (workdir / "broker" / "bh_key").read_text().strip()
    rand = "".join(secrets.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(14))
    user = f"VN{rand}_0000000000_{cap['bh_mac']}"
    secret = hashlib.sha256(f"{rand}_{key}".encode()).hexdigest()
    return subprocess.Popen(
        ["mosquitto_sub", "-h", cap["ip"], "-A", cap["ip"], "-p", "8883", "-V", "mqttv5", "--cafile",
         str(workdir / "broker" / "ca.crt"), "--insecure", "-u", user, "-P", secret, "-t", topic],
        stdout=stdout, stderr=subprocess.DEVNULL)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--res", type=int, default=2)
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="vn-bench-") as tmp:
        workdir = Path(tmp) / "mesh"
        mesh("up", "--res", str(args.res), workdir=workdir)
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
            for name, pid in daemons.items():
                kib = private_kib(pid)
                cpu_ms = (cpu_seconds(pid) - start_cpu[name]) * 1000
                print(f"{name:6} {kib:12d} {kib / ref_kib:6.2f} {cpu_ms:18.0f}")
            ref.terminate()
            ref.wait()
        finally:
            mesh("down", workdir=workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
