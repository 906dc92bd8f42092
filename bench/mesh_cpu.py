#!/usr/bin/python3
"""Prints the CPU per description and the convergence times of a simulated mesh.

    bench/mesh_cpu.py [--res N] [--seconds S] [--against DIR|COMMIT] [--rounds N]

For each build (builds.py: this tree's, and the one --against names) it
starts a mesh with that build's launcher and:
1. times `mesh up`, then the start-up convergence: the seconds from `up`
   returning until every RE holds the CAP's Wi-Fi settings;
2. in the converged mesh, for S seconds, counts the descriptions on the
   broker with a mosquitto_sub client and reads each daemon's own CPU time and
   that of the children it has reaped (/proc/PID/stat), beside the client's:
   the CPU per description, and the whole mesh's CPU per minute while idle
   but for its descriptions;
3. reads each daemon's private memory beside that client's (the budget's
   reference);
4. times a web apply on the CAP (vn_wifi_apply) until every RE holds it, split
   into the daemons' part (the settings' publication, as a client at re1's
   address receives it, to each RE's apply script starting) and the scripts'
   part (from that start to the RE's committed wireless file);
5. times `mesh down`.
Prints the figures of each build, then a table of both with the ratios;
asserts nothing. The CPU figures are CPU times, but the times also depend on
the machine's load: compare builds in one run, never across runs.
"""

import argparse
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
from mesh_budget import private_kib, reference_client  # noqa: E402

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
    --against, --rounds; a benchmark adds its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--res", type=int, default=32)
    parser.add_argument("--seconds", type=int, default=seconds)
    builds.add_arguments(parser)
    return parser


def mesh_arguments(doc, seconds, argv):
    return mesh_parser(doc, seconds).parse_args(argv)


def median(values):
    return statistics.median(values) if values else None


def apply_split(workdir, state, root, res, env, new_ssid):
    """A web apply, timed: the daemons' and the scripts' part of each RE (in
    ms, from file times: the kernel's coarse clock, a few ms), the time from
    the publication until the last RE's file holds the settings, and from
    vn_wifi_apply until every RE's file reads so (in s, polled)."""
    received = workdir / "re_all.txt"
    with open(received, "w") as out:
        watcher = reference_client(workdir, state, topic="RE/ALL", stdout=out, node=1, output_format="%U %p")
    time.sleep(2)
    calls = {re: root[re] / "sim" / "calls" / "vnwhc_info_sync.sh" for re in res}
    calls0 = {re: (calls[re].stat().st_mtime_ns if calls[re].exists() else 0) for re in res}
    t0 = time.monotonic()
    subprocess.run(["vn_wifi_apply", f"ssid_2g={new_ssid}"], env=env, check=True, capture_output=True)
    applied = time.monotonic() - t0
    took = wait_all(lambda: all(uci_option(root[re], "wl1", "ssid") == new_ssid for re in res), 120)
    time.sleep(1)
    watcher.terminate()
    watcher.wait()
    published = next((float(line.split(" ", 1)[0]) for line in received.read_text().splitlines()
                      if new_ssid in line), None)
    daemon_ms, script_ms, last_held = [], [], None
    for re in res:
        started = calls[re].stat().st_mtime_ns if calls[re].exists() else 0
        held = (root[re] / "etc" / "config" / "wireless").stat().st_mtime_ns
        if published is None or started == calls0[re]:
            continue
        daemon_ms.append(started / 1e6 - published * 1000)
        script_ms.append((held - started) / 1e6)
        last_held = max(last_held or 0, held / 1e6 - published * 1000)
    return applied, took, daemon_ms, script_ms, last_held


def measure(build, args):
    figures = {}
    print(f"{args.res} REs, load average before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory(prefix="vn-bench-") as tmp:
        workdir = Path(tmp) / "mesh"
        t0 = time.monotonic()
        launcher_run(build.launcher, "up", "--res", str(args.res), workdir=workdir)
        print(f"mesh up: {time.monotonic() - t0:.1f} s")
        try:
            state = json.loads((workdir / "mesh.json").read_text())
            names = [n["name"] for n in state["nodes"]]
            res = [n for n in names if n != "cap"]
            root = {n: workdir / n / "root" for n in names}
            daemons = {p["what"].split()[0]: p["pid"] for p in state["pids"] if p["what"].endswith(" daemon")}

            cap_ssid = uci_option(root["cap"], "wl0", "ssid")
            took = wait_all(lambda: all(uci_option(root[re], "wl0", "ssid") == cap_ssid for re in res), 180)
            print(f"start-up convergence ({args.res} REs on the CAP's settings after up returned): "
                  + (f"{took:.1f} s" if took is not None else "not within 180 s"))
            figures["start-up convergence, s"] = took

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
            descs = counted.read_text().count('"method":"description"') - before
            load1 = os.getloadavg()[0]
            memory = {n: private_kib(pid) for n, pid in daemons.items()}
            ref_kib = private_kib(counter.pid)
            counter.terminate()
            counter.wait()
            per_re_descs = descs / len(res) if res else 0
            print(f"window {args.seconds} s: {descs} descriptions ({per_re_descs:.1f} per RE), "
                  f"load average {load0:.2f} -> {load1:.2f}")
            own_ms, kid_ms, all_ms = [], [], []
            for re in res:
                own = (end[re][0] - start[re][0]) * 1000 / max(per_re_descs, 1)
                kid = (end[re][1] - start[re][1]) * 1000 / max(per_re_descs, 1)
                own_ms.append(own)
                kid_ms.append(kid)
                all_ms.append(own + kid)
            print(f"RE CPU per description, ms: own      {fmt(own_ms)}")
            print(f"                            children {fmt(kid_ms)}")
            print(f"                            total    {fmt(all_ms)}")
            cap_own = (end["cap"][0] - start["cap"][0]) * 1000 / max(descs, 1)
            cap_kid = (end["cap"][1] - start["cap"][1]) * 1000 / max(descs, 1)
            print(f"CAP CPU per description received, ms: own {cap_own:.3f}  children {cap_kid:.3f}  "
                  f"total {cap_own + cap_kid:.3f}")
            figures["RE CPU per description, own ms"] = statistics.mean(own_ms) if own_ms else None
            figures["RE CPU per description, children ms"] = statistics.mean(kid_ms) if kid_ms else None
            figures["CAP CPU per description, own ms"] = cap_own
            figures["CAP CPU per description, children ms"] = cap_kid
            idle = sum(sum(end[n]) - sum(start[n]) for n in daemons) * 1000 * 60 / args.seconds
            print(f"idle mesh (all daemons, own and children): {idle:.0f} ms of CPU per minute")
            figures["idle CPU of the mesh, ms per minute"] = idle
            ref_ms = (ref_end[0] - ref_start[0]) * 1000
            print(f"mosquitto_sub (idle but for the descriptions) CPU over the window: {ref_ms:.0f} ms")

            re_kib = median([memory[re] for re in res])
            print(f"private memory, KiB: CAP {memory['cap']} ({memory['cap'] / ref_kib:.2f}x), "
                  f"RE median {re_kib:.0f} ({re_kib / ref_kib:.2f}x), largest {max(memory[re] for re in res)}; "
                  f"mosquitto_sub {ref_kib}")
            figures["CAP private memory, KiB"] = memory["cap"]
            figures["RE private memory (median), KiB"] = re_kib
            figures["mosquitto_sub private memory, KiB"] = ref_kib
            figures["CAP private memory / mosquitto_sub"] = memory["cap"] / ref_kib
            figures["RE private memory / mosquitto_sub"] = re_kib / ref_kib

            new_ssid = "BENCH-" + secrets.token_hex(4)
            applied, took, daemon_ms, script_ms, last_held = apply_split(workdir, state, root, res,
                                                              node_env(build.launcher, workdir, "cap"), new_ssid)
            print(f"web apply: vn_wifi_apply {applied:.1f} s, then every RE on the new settings in "
                  + (f"{took:.2f} s" if took is not None else "more than 120 s"))
            print(f"  daemons' part (publication to each RE's apply start), ms: {fmt(daemon_ms)}")
            print(f"  scripts' part (apply start to the committed file), ms:   {fmt(script_ms)}")
            figures["web apply, publication to the last RE holding it, ms"] = last_held
            figures["web apply, daemons' part (median), ms"] = median(daemon_ms)
            figures["web apply, daemons' part (largest), ms"] = max(daemon_ms) if daemon_ms else None
            figures["web apply, scripts' part (median), ms"] = median(script_ms)
        finally:
            t0 = time.monotonic()
            launcher_run(build.launcher, "down", workdir=workdir)
            print(f"mesh down: {time.monotonic() - t0:.1f} s")
    return figures


def main(argv):
    args = mesh_arguments(__doc__, 120, argv)
    builds.run(args, lambda build: measure(build, args))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
