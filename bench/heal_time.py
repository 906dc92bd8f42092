#!/usr/bin/python3
"""How long an RE takes to be in step after its link heals (root; a --netns mesh).

    bench/heal_time.py [--res N] [--re re5] [--cut S] [--tries T] [--dir D]

Starts `mesh up --netns --res N`, then T times: cut the RE's link, a web apply
on the CAP (vn_wifi_apply with a new SSID), S seconds, heal; prints the seconds
from the heal until the RE holds the new SSID, and the median.
"""

import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MESH = [sys.executable, str(REPO / "sim" / "mesh" / "mesh")]


def mesh(*args, check=True):
    return subprocess.run(MESH + [str(a) for a in args], check=check, capture_output=True, text=True)


def ssid(workdir, node):
    r = subprocess.run([workdir / node / "root" / "sbin" / "uci", "-q", "get", "wireless.wl1.ssid"],
                       capture_output=True, text=True)
    return r.stdout.strip()


def web_apply(workdir, value):
    mesh("exec", "cap", "--dir", workdir, "--", "vn_wifi_apply", f"ssid_2g={value}", f"ssid_5g={value}")


def wait_ssid(workdir, nodes, value, timeout_s):
    """Seconds until every node holds value, or None."""
    start = time.monotonic()
    while time.monotonic() - start < timeout_s:
        if all(ssid(workdir, n) == value for n in nodes):
            return time.monotonic() - start
        time.sleep(0.2)
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--res", type=int, default=32)
    p.add_argument("--re", default="re5")
    p.add_argument("--cut", type=float, default=60)
    p.add_argument("--tries", type=int, default=5)
    p.add_argument("--dir", default="/tmp/vn-bench-heal")
    args = p.parse_args()
    workdir = Path(args.dir)
    if (workdir / "mesh.json").exists():
        mesh("down", "--dir", workdir, check=False)
    mesh("up", "--netns", "--res", args.res, "--dir", workdir)
    results = []
    try:
        everyone = [f"re{i}" for i in range(1, args.res + 1)]
        if wait_ssid(workdir, everyone, ssid(workdir, "cap"), 120) is None:
            print("the mesh did not come in step after start", file=sys.stderr)
        for i in range(args.tries):
            value = f"VN-HEAL-{i}-{int(time.time())}"
            mesh("link", args.re, "cut", "--dir", workdir)
            web_apply(workdir, value)
            time.sleep(args.cut)
            others = wait_ssid(workdir, [n for n in everyone if n != args.re], value, 5)
            mesh("link", args.re, "heal", "--dir", workdir)
            took = wait_ssid(workdir, [args.re], value, 180)
            results.append(took)
            print(f"try {i + 1}: {args.re} in step {'never (180 s)' if took is None else f'{took:.1f} s'} "
                  f"after the heal; the other REs {'in step' if others is not None else 'NOT in step'} "
                  f"before it", flush=True)
        status = mesh("status", "--dir", workdir, check=False).stdout
        print(next(line for line in status.splitlines() if line.startswith(args.re + " ")))
    finally:
        mesh("down", "--dir", workdir, check=False)
    done = [r for r in results if r is not None]
    if done:
        print(f"{args.res} REs, {args.cut:g} s cut: median {statistics.median(done):.1f} s, "
              f"min {min(done):.1f} s, max {max(done):.1f} s, {len(results) - len(done)} never")
    return 0


if __name__ == "__main__":
    sys.exit(main())
