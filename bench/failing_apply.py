#!/usr/bin/python3
"""Prints the CAP's backlog while every RE's Wi-Fi apply keeps failing.

    bench/failing_apply.py [--res N] [--seconds S] [--against DIR|COMMIT] [--rounds N]

Starts a mesh of N REs (debug log on the CAP) and waits until it is in step.
Then every RE's apply script fails on request and the CAP's settings change
through its web apply step, so every RE stays out of step: each of its
descriptions is answered with the settings again, and each apply fails and
rolls back. For S seconds it samples, every 5 s, the descriptions published
on the broker (a mosquitto_sub client beside the CAP) less those the CAP has
handled (its log's "recv data" lines): the CAP's backlog, with its private
memory. Prints the series, the CAP's own and children's CPU per description,
whether the new settings reached every RE (the settings file each apply read
holds the new SSID) and how many applies each RE tried; with --against, the
same of a second build and a table of both with the ratios. Asserts nothing.
"""

import json
import os
import secrets
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import builds  # noqa: E402
from mesh_budget import private_kib  # noqa: E402
from mesh_cpu import (cpu, description_counter, launcher_run, mesh_arguments, node_env,  # noqa: E402
                      uci_option, wait_all)

SAMPLE_S = 5


def handled_descriptions(log):
    with open(log, "rb") as f:
        return sum(1 for line in f if b"recv data len:" in line and b'"method":"description"' in line)


def measure(build, args):
    launcher = build.launcher
    print(f"{args.res} REs, every apply failing, load average before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory(prefix="vn-bench-") as tmp:
        workdir = Path(tmp) / "mesh"
        launcher_run(launcher, "up", "--res", str(args.res), "--log-level", "7", workdir=workdir)
        try:
            state = json.loads((workdir / "mesh.json").read_text())
            res = [n["name"] for n in state["nodes"] if n["name"] != "cap"]
            root = {n["name"]: workdir / n["name"] / "root" for n in state["nodes"]}
            cap_pid = next(p["pid"] for p in state["pids"] if p["what"] == "cap daemon")
            cap_log = workdir / "cap" / "daemon.log"
            cap_ssid = uci_option(root["cap"], "wl0", "ssid")
            took = wait_all(lambda: all(uci_option(root[re], "wl0", "ssid") == cap_ssid for re in res), 180)
            if took is None:
                print("the mesh did not come in step within 180 s")
                return {}
            time.sleep(15)

            for re in res:
                fail = root[re] / "sim" / "fail" / "vnwhc_info_sync.sh"
                fail.parent.mkdir(parents=True, exist_ok=True)
                fail.touch()
            applies_before = {re: len((root[re] / "sim" / "calls" / "vnwhc_info_sync.sh").read_text().splitlines())
                              for re in res}
            counter, counted = description_counter(workdir, state)
            time.sleep(2)
            published0 = counted.read_text().count('"method":"description"')
            handled0 = handled_descriptions(cap_log)
            cpu0 = cpu(cap_pid)
            new_ssid = "FAIL-" + secrets.token_hex(4)
            subprocess.run(["vn_wifi_apply", f"ssid_2g={new_ssid}"], env=node_env(launcher, workdir, "cap"),
                           check=True, capture_output=True)

            print(f"{'s':>4} {'published':>10} {'handled':>8} {'backlog':>8} {'CAP private KiB':>16}")
            start = time.monotonic()
            backlogs = []
            kib = None
            while time.monotonic() - start < args.seconds:
                time.sleep(SAMPLE_S)
                published = counted.read_text().count('"method":"description"') - published0
                handled = handled_descriptions(cap_log) - handled0
                backlogs.append(published - handled)
                kib = private_kib(cap_pid)
                print(f"{time.monotonic() - start:4.0f} {published:10d} {handled:8d} {published - handled:8d} "
                      f"{kib:16d}")
            cpu1 = cpu(cap_pid)
            counter.terminate()
            counter.wait()

            def got_new(re):
                try:
                    return new_ssid in (root[re] / "var" / "run" / "vn_whc_sync").read_text()
                except OSError:
                    return False
            reached = [re for re in res if got_new(re)]
            tries = [len((root[re] / "sim" / "calls" / "vnwhc_info_sync.sh").read_text().splitlines())
                     - applies_before[re] for re in res]
            handled = max(handled, 1)
            figures = {
                "CAP CPU per description handled, own ms": (cpu1[0] - cpu0[0]) * 1000 / handled,
                "CAP CPU per description handled, children ms": (cpu1[1] - cpu0[1]) * 1000 / handled,
                "backlog, largest": max(backlogs, default=0),
                "backlog, last": backlogs[-1] if backlogs else 0,
                "CAP private memory at the end, KiB": kib,
                "REs the new settings reached": len(reached),
            }
            print(f"CAP CPU per description handled, ms: own {figures['CAP CPU per description handled, own ms']:.2f}"
                  f"  children {figures['CAP CPU per description handled, children ms']:.2f}")
            print(f"backlog: largest {figures['backlog, largest']}, last {figures['backlog, last']}")
            print(f"the new settings reached {len(reached)} of {len(res)} REs; "
                  f"failed applies per RE over the window: min {min(tries)}, max {max(tries)}")
            return figures
        finally:
            launcher_run(launcher, "down", workdir=workdir)


def main(argv):
    args = mesh_arguments(__doc__, 90, argv)
    builds.run(args, lambda build: measure(build, args))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
