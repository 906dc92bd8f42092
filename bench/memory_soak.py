#!/usr/bin/python3
"""Prints each daemon's private memory, minute by minute, in a busy mesh.

    bench/memory_soak.py [--res 32] [--seconds 1800] [--against DIR|COMMIT] [--rounds N]
                         [--change-every 30] [--topology-every 180] [--csv FILE]

Starts a mesh of N REs and a plain mosquitto_sub beside the CAP (the
reference of the memory budget). Every --change-every seconds the CAP's Wi-Fi
settings change through its web apply step (vn_wifi_apply); every
--topology-every seconds one RE is re-wired under another (`mesh uplink`) and
the CAP is told to collect the topology again (`topo_changed`), so that a new
table reaches every RE. Once a minute it samples every daemon's private memory
(Private_Clean + Private_Dirty) and prints the CAP's, the REs' least, median
and largest, and the reference's; --csv also writes every daemon's figure.
At the end: the figures after the warm-up (minute 5) and at the end, and how
much each role grew in between; with --against, of both builds, with the
ratios. Prints figures; asserts nothing.
"""

import json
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
from mesh_budget import private_kib, reference_client  # noqa: E402
from mesh_cpu import mesh_parser, node_env  # noqa: E402

SAMPLE_S = 60
WARM_UP_MINUTE = 5


def measure(build, args):
    launcher = build.launcher
    print(f"{args.res} REs for {args.seconds} s, a settings change every "
          f"{args.change_every} s, a topology change every {args.topology_every} s", flush=True)
    rows = {}
    with tempfile.TemporaryDirectory(prefix="vn-bench-") as tmp:
        workdir = Path(tmp) / "mesh"
        launcher_run(launcher, "up", "--res", str(args.res), workdir=workdir)
        try:
            state = json.loads((workdir / "mesh.json").read_text())
            daemons = {p["what"].split()[0]: p["pid"] for p in state["pids"] if p["what"].endswith(" daemon")}
            res = [n for n in daemons if n != "cap"]
            ref = reference_client(workdir, state)
            env = node_env(launcher, workdir, "cap")
            csv = open(f"{args.csv}.{build.tag}", "w") if args.csv else None
            if csv:
                print("minute,reference," + ",".join(daemons), file=csv, flush=True)
            print(f"{'minute':>6} {'CAP KiB':>8} {'RE min':>7} {'RE median':>9} {'RE max':>7} "
                  f"{'mosquitto_sub':>13} {'changes':>7} {'topology':>8}", flush=True)
            start = time.monotonic()
            next_change, next_topo, next_sample = args.change_every, args.topology_every, 0
            changes = topos = 0
            while True:
                now = time.monotonic() - start
                if now >= next_sample:
                    kib = {n: private_kib(pid) for n, pid in daemons.items()}
                    ref_kib = private_kib(ref.pid)
                    re_kib = [kib[n] for n in res]
                    rows[int(next_sample // 60)] = (kib["cap"], statistics.median(re_kib), ref_kib)
                    print(f"{int(next_sample // 60):6d} {kib['cap']:8d} {min(re_kib):7d} "
                          f"{statistics.median(re_kib):9.0f} {max(re_kib):7d} {ref_kib:13d} "
                          f"{changes:7d} {topos:8d}", flush=True)
                    if csv:
                        print(f"{int(next_sample // 60)},{ref_kib}," + ",".join(str(kib[n]) for n in daemons),
                              file=csv, flush=True)
                    next_sample += SAMPLE_S
                    if next_sample > args.seconds:
                        break
                if now >= next_change:
                    subprocess.run(["vn_wifi_apply", f"ssid_2g=SOAK-{secrets.token_hex(4)}"], env=env,
                                   capture_output=True)
                    changes += 1
                    next_change += args.change_every
                if now >= next_topo and len(res) > 1:
                    # re2 moves between the CAP and re1: each move is a new tree.
                    parent = "wireless:re1" if topos % 2 == 0 else "wireless:cap"
                    launcher_run(launcher, "uplink", res[1], parent, workdir=workdir)
                    subprocess.run(["ubus", "call", "vn_info_sync_mqtt", "topo_changed"], env=env,
                                   capture_output=True)
                    topos += 1
                    next_topo += args.topology_every
                time.sleep(0.5)
            ref.terminate()
            ref.wait()
            if csv:
                csv.close()
        finally:
            launcher_run(launcher, "down", workdir=workdir)
    warm = rows.get(WARM_UP_MINUTE, rows[min(rows)])
    last = rows[max(rows)]
    return {
        f"CAP private memory at minute {WARM_UP_MINUTE}, KiB": warm[0],
        f"CAP private memory at minute {max(rows)}, KiB": last[0],
        f"RE private memory (median) at minute {WARM_UP_MINUTE}, KiB": warm[1],
        f"RE private memory (median) at minute {max(rows)}, KiB": last[1],
        "CAP growth after the warm-up, KiB": last[0] - warm[0],
        "RE growth after the warm-up (median), KiB": last[1] - warm[1],
        "mosquitto_sub private memory at the end, KiB": last[2],
    }


def main(argv):
    parser = mesh_parser(__doc__, 1800)
    parser.add_argument("--change-every", type=int, default=30)
    parser.add_argument("--topology-every", type=int, default=180)
    parser.add_argument("--csv", help="every daemon's figures go to FILE.<build>")
    args = parser.parse_args(argv)
    builds.run(args, lambda build: measure(build, args))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
