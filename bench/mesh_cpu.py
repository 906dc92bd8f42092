#!/usr/bin/python3
"""Prints the CPU per description and the convergence times of a simulated mesh.

    bench/mesh_cpu.py [--res N] [--seconds S] [--launcher PATH] [--label TEXT]

With the launcher (the repository's own unless --launcher names another;
VN_BIN_DIR and VN_LIB_DIR choose the daemon it starts), it:
1. times `mesh up`, then the start-up convergence: the seconds from `up`
   returning until every RE holds the CAP's Wi-Fi settings;
2. in the converged mesh, for S seconds, counts the descriptions on the
   broker with a mosquitto_sub client and reads each daemon's own CPU time and
   that of the children it has reaped (/proc/PID/stat), beside the client's;
3. times a web apply on the CAP (vn_wifi_apply) until every RE holds it;
4. times `mesh down`.
Prints figures; asserts nothing. Run it on a quiet machine: the figures are
CPU times, but the convergence times also depend on the load.
"""

import argparse
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mesh_budget import reference_client  # noqa: E402

REPO = Path(__file__).resolve().parents[1]


def launcher_run(launcher, *args, workdir):
    return subprocess.run(["/usr/bin/python3", str(launcher), *args, "--dir", str(workdir)],
                          check=True, capture_output=True, text=True).stdout


def cpu(pid):
    """(own, children) CPU seconds of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def uci_option(root, section, option):
    """One option of a node's wireless package, read from its file."""
    current = None
    path = root / "etc" / "config" / "wireless"
    try:
        lines = path.read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        words = line.strip().split(None, 2)
        if len(words) >= 2 and words[0] == "config":
            current = words[2].strip("'\"") if len(words) == 3 else None
        elif len(words) == 3 and words[0] == "option" and current == section and words[1] == option:
            return words[2].strip("'\"")
    return None


def wait_all(predicate, timeout_s):
    start = time.monotonic()
    while time.monotonic() - start < timeout_s:
        if predicate():
            return time.monotonic() - start
        time.sleep(0.2)
    return None


def node_env(launcher, workdir, node):
    env = dict(os.environ)
    for line in launcher_run(launcher, "env", node, workdir=workdir).splitlines():
        key, _, value = line.removeprefix("export ").partition("=")
        env[key] = subprocess.run(["sh", "-c", f"printf %s {value}"], capture_output=True, text=True).stdout
    return env


def description_counter(workdir, state):
    """mosquitto_sub on the CAP's topics, its output counted as it goes."""
    path = workdir / "cap_topics.txt"
    with open(path, "w") as out:
        return reference_client(workdir, state, topic="CAP/#", stdout=out), path


def fmt(values):
    return (f"mean {statistics.mean(values):7.2f}  min {min(values):7.2f}  max {max(values):7.2f}"
            if values else "n/a")


def mesh_parser(doc, seconds):
    """The options of a benchmark on a launcher's mesh: --res, --seconds,
    --launcher, --label; a benchmark adds its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--res", type=int, default=32)
    parser.add_argument("--seconds", type=int, default=seconds)
    parser.add_argument("--launcher", default=str(REPO / "sim" / "mesh" / "mesh"))
    parser.add_argument("--label", default=os.environ.get("VN_BIN_DIR", "build/bin"))
    return parser


def mesh_arguments(doc, seconds, argv):
    return mesh_parser(doc, seconds).parse_args(argv)


def main(argv):
    args = mesh_arguments(__doc__, 120, argv)
    launcher = Path(args.launcher)
    print(f"== {args.label}: {args.res} REs, load average before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory(prefix="vn-bench-") as tmp:
        workdir = Path(tmp) / "mesh"
        t0 = time.monotonic()
        launcher_run(launcher, "up", "--res", str(args.res), workdir=workdir)
        print(f"mesh up: {time.monotonic() - t0:.1f} s")
        down_s = None
        try:
            import json
            state = json.loads((workdir / "mesh.json").read_text())
            names = [n["name"] for n in state["nodes"]]
            res = [n for n in names if n != "cap"]
            root = {n: workdir / n / "root" for n in names}
            daemons = {p["what"].split()[0]: p["pid"] for p in state["pids"] if p["what"].endswith(" daemon")}

            def all_hold(section, value):
                return all(uci_option(root[re], section, "ssid") == value for re in res)

            cap_ssid = uci_option(root["cap"], "wl0", "ssid")
            took = wait_all(lambda: all_hold("wl0", cap_ssid), 180)
            print(f"start-up convergence ({args.res} REs on the CAP's settings after up returned): "
                  + (f"{took:.1f} s" if took is not None else "not within 180 s"))

            time.sleep(15)  # the last applies end, the mesh is quiet
            counter, counted = description_counter(workdir, state)
            time.sleep(2)
            load0 = os.getloadavg()[0]
            start = {n: cpu(pid) for n, pid in daemons.items()}
            ref_start = cpu(counter.pid)
            before = counted.read_text().count('"method":"description"')
            time.sleep(args.seconds)
            end = {n: cpu(pid) for n, pid in daemons.items()}
            ref_end = cpu(counter.pid)
            text = counted.read_text()
            descs = text.count('"method":"description"') - before
            load1 = os.getloadavg()[0]
            counter.terminate()
            counter.wait()
            per_re_descs = descs / len(res) if res else 0
            print(f"window {args.seconds} s: {descs} descriptions ({per_re_descs:.1f} per RE), "
                  f"load average {load0:.2f} -> {load1:.2f}")
            own_ms, kid_ms, all_ms = [], [], []
            for re in res:
                own = (end[re][0] - start[re][0]) * 1000 / per_re_descs
                kid = (end[re][1] - start[re][1]) * 1000 / per_re_descs
                own_ms.append(own)
                kid_ms.append(kid)
                all_ms.append(own + kid)
            print(f"RE CPU per description, ms: own      {fmt(own_ms)}")
            print(f"                            children {fmt(kid_ms)}")
            print(f"                            total    {fmt(all_ms)}")
            cap_own = (end["cap"][0] - start["cap"][0]) * 1000 / descs
            cap_kid = (end["cap"][1] - start["cap"][1]) * 1000 / descs
            print(f"CAP CPU per description received, ms: own {cap_own:.3f}  children {cap_kid:.3f}  "
                  f"total {cap_own + cap_kid:.3f}")
            ref_ms = (ref_end[0] - ref_start[0]) * 1000
            print(f"mosquitto_sub (idle but for the descriptions) CPU over the window: {ref_ms:.0f} ms")

            new_ssid = "BENCH-" + secrets.token_hex(4)
            env = node_env(launcher, workdir, "cap")
            t0 = time.monotonic()
            subprocess.run(["vn_wifi_apply", f"ssid_2g={new_ssid}"], env=env, check=True, capture_output=True)
            applied = time.monotonic() - t0
            took = wait_all(lambda: all_hold("wl1", new_ssid), 120)
            print(f"web apply: vn_wifi_apply {applied:.1f} s, then every RE on the new settings in "
                  + (f"{took:.1f} s" if took is not None else "more than 120 s"))
        finally:
            t0 = time.monotonic()
            launcher_run(launcher, "down", workdir=workdir)
            down_s = time.monotonic() - t0
            print(f"mesh down: {down_s:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
