#!/usr/bin/python3
"""A mesh on real network stacks under a cycle of faults (root; mesh up --netns).

    bench/fault_soak.py [--res 32] [--minutes 30] [--fault-seconds 20] [--dir D]

Every period injects one fault of the cycle on a random RE (or the CAP, or the
broker), makes a web apply on the CAP during it, ends the fault, waits until
every RE holds that apply, then makes a second apply in the quiet mesh and
waits for it too. The cycle: an RE daemon killed (-9) and restarted, an RE
daemon stopped (SIGSTOP) and continued, the broker restarted, the CAP daemon
killed (-9) and restarted, an RE's bus daemon stopped and continued, an RE's
/tmp full, an RE's link cut, 30 % loss on an RE's link, 200 ms round trip on
an RE's link (netem, or the mesh's delayer where the kernel has no netem), and an RE daemon killed (-9) with
its apply between the apply's `uci set`s and its `uci commit`.

Prints the faults injected, the applies made, for each apply the seconds
until every RE held it, the applies that never arrived, daemon exits no fault
caused, the daemons' memory and descriptor drift, the kills between `uci set`
and `uci commit` and how many of them left an RE behind, and every file under
a node root left empty or half-written. Asserts nothing.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MESH = ["/usr/bin/python3", str(REPO / "sim" / "mesh" / "mesh")]
sys.path.insert(0, str(REPO / "bench"))
from mesh_budget import private_kib  # noqa: E402

# How long every RE may take to hold an apply before it counts as lost.
ARRIVAL_LIMIT_S = 120
TMP_SIZE = "4m"


class Soak:
    def __init__(self, workdir, res, fault_s):
        self.dir = workdir
        self.res = [f"re{i}" for i in range(1, res + 1)]
        self.fault_s = fault_s
        self.faults = Counter()
        self.skipped = Counter()
        self.applies = []          # (label, seconds or None)
        self.unexpected_exits = []
        self.mid_apply = {"kills": 0, "missed": 0, "left_behind": 0}
        self.mounts = []           # (target, first mount argument), in order
        self.serial = 0

    # ------------------------------------------------------------ the mesh
    def mesh(self, *args, check=True):
        r = subprocess.run(MESH + [*map(str, args), "--dir", str(self.dir)], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"mesh {' '.join(map(str, args))}: {r.stderr.strip()}")
        return r

    @property
    def state(self):
        return json.loads((self.dir / "mesh.json").read_text())

    def pid(self, what):
        return next((p["pid"] for p in self.state["pids"] if p["what"] == what), None)

    def root(self, node):
        return self.dir / node / "root"

    def ssid(self, node):
        """wl1's SSID in the node's committed wireless file."""
        try:
            text = (self.root(node) / "etc" / "config" / "wireless").read_text()
        except OSError:
            return None
        block = re.search(r"config wifi-iface 'wl1'\n((?:\t.*\n)*)", text)
        found = block and re.search(r"\toption ssid '([^']*)'", block.group(1))
        return found.group(1) if found else None

    def web_apply(self):
        self.serial += 1
        value = f"VN-SOAK-{self.serial}"
        r = subprocess.run(MESH + ["exec", "cap", "--dir", str(self.dir), "--", "vn_wifi_apply",
                                   f"ssid_2g={value}", f"ssid_5g={value}"], capture_output=True, text=True)
        return value if r.returncode == 0 else None

    def wait_arrival(self, value, since, limit=ARRIVAL_LIMIT_S):
        while time.monotonic() - since < limit:
            if all(self.ssid(n) == value for n in self.res):
                return time.monotonic() - since
            time.sleep(0.25)
        return None

    # -------------------------------------------------------------- faults
    def signal_daemon(self, node, sig):
        pid = self.pid(f"{node} daemon")
        if pid:
            os.kill(pid, sig)

    def kill_tree(self, pid):
        """The daemon and everything it started (its apply script among them)."""
        children = {}
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    ppid = int((entry / "stat").read_text().rsplit(") ", 1)[1].split()[1])
                except (OSError, IndexError):
                    continue
                children.setdefault(ppid, []).append(int(entry.name))
        todo, tree = [pid], []
        while todo:
            p = todo.pop()
            tree.append(p)
            todo += children.get(p, [])
        for p in tree:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def restart(self, node):
        r = self.mesh("restart", node, check=False)
        if r.returncode != 0:
            print(f"{time.strftime('%H:%M:%S')} restart {node} failed: {r.stderr.strip()}", flush=True)

    def fill_tmp(self, node):
        """A small tmpfs over the RE's /tmp (its files copied in, its sockets
        bound back in place, so that the bus and syslog-ng stay reachable),
        then filled."""
        tmp = self.root(node) / "tmp"
        if not any(m[0] == tmp for m in self.mounts):
            side = self.dir / f"{node}.tmp-side"
            shutil.rmtree(side, ignore_errors=True)
            side.mkdir()
            sockets = [p for p in tmp.rglob("*") if p.is_socket()]
            for i, sock in enumerate(sockets):
                (side / str(i)).touch()
                if not self.mount("--bind", sock, side / str(i)):
                    return False
            subprocess.run(["cp", "-a", f"{tmp}/.", str(side / "copy")], capture_output=True)
            if not self.mount("-t", "tmpfs", "-o", f"size={TMP_SIZE}", "tmpfs", tmp):
                return False
            subprocess.run(["cp", "-a", f"{side / 'copy'}/.", str(tmp)], capture_output=True)
            for i, sock in enumerate(sockets):
                sock.unlink(missing_ok=True)
                sock.touch()
                self.mount("--bind", side / str(i), sock)
        subprocess.run(["dd", "if=/dev/zero", f"of={tmp / 'soak-filler'}", "bs=64k"], capture_output=True)
        return True

    def mount(self, *args):
        if subprocess.run(["mount", *map(str, args)], capture_output=True).returncode != 0:
            return False
        self.mounts.append((Path(args[-1]), args[0]))
        return True

    def unmount_all(self):
        for target, _ in reversed(self.mounts):
            subprocess.run(["umount", "-l", str(target)], capture_output=True)

    def mid_apply_kill(self, node):
        """Kills the RE's daemon while its apply has staged changes (after a
        `uci set`, before the `uci commit`); True when it caught the window."""
        staged = self.root(node) / "tmp" / ".uci" / "wireless"
        caught = threading.Event()
        pid = self.pid(f"{node} daemon")

        def watch():
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                try:
                    if staged.stat().st_size > 0:
                        self.kill_tree(pid)
                        caught.set()
                        return
                except OSError:
                    pass
                time.sleep(0.001)

        watcher = threading.Thread(target=watch)
        watcher.start()
        value = self.web_apply()
        watcher.join()
        return value, caught.is_set()

    def period(self, kind):
        """One fault with an apply during it; returns the apply's value and
        when it was made."""
        node = random.choice(self.res)
        self.target = "cap" if kind == "cap_kill9" else "broker" if kind == "broker_restart" else node
        value, made = None, time.monotonic()
        if kind == "cap_kill9":
            value, made = self.web_apply(), time.monotonic()
            time.sleep(0.5)
            self.signal_daemon("cap", signal.SIGKILL)
            time.sleep(self.fault_s)
            self.restart("cap")
        elif kind == "mid_apply_kill9":
            value, caught = self.mid_apply_kill(node)
            self.mid_apply["kills" if caught else "missed"] += 1
            time.sleep(2)
            self.restart(node)
            if caught and self.wait_arrival(value, time.monotonic(), 60) is None:
                self.mid_apply["left_behind"] += 1
                print(f"{time.strftime('%H:%M:%S')} {node} killed between uci set and uci commit: "
                      f"still '{self.ssid(node)}' 60 s after its restart", flush=True)
        elif kind == "broker_restart":
            self.mesh("restart", "broker")
            value, made = self.web_apply(), time.monotonic()
            time.sleep(self.fault_s)
        else:
            undo = self.inject(kind, node)
            if undo is None:
                self.skipped[kind] += 1
                return None, made
            time.sleep(2)
            value, made = self.web_apply(), time.monotonic()
            time.sleep(self.fault_s)
            undo()
        self.faults[kind] += 1
        return value, made

    def inject(self, kind, node):
        """Starts a fault on node; returns what ends it, None when it cannot be made."""
        if kind == "re_kill9":
            self.signal_daemon(node, signal.SIGKILL)
            return lambda: self.restart(node)
        if kind == "re_sigstop":
            self.signal_daemon(node, signal.SIGSTOP)
            return lambda: self.signal_daemon(node, signal.SIGCONT)
        if kind == "bus_stopped":
            pid = self.pid(f"{node} bus")
            os.kill(pid, signal.SIGSTOP)
            return lambda: os.kill(pid, signal.SIGCONT)
        if kind == "tmp_full":
            if not self.fill_tmp(node):
                return None
            return lambda: (self.root(node) / "tmp" / "soak-filler").unlink(missing_ok=True)
        fault = {"link_cut": ("cut",), "loss": ("loss", "30"), "delay": ("delay", "200")}[kind]
        self.mesh("link", node, *fault)
        return lambda: self.mesh("link", node, "heal")

    # ------------------------------------------------------------ health
    def check_daemons(self, expected_dead=()):
        """Daemons that ended without a fault: counted and started again."""
        for node in ["cap"] + self.res:
            pid = self.pid(f"{node} daemon")
            if node not in expected_dead and not (pid and netns_alive(pid)):
                self.unexpected_exits.append((time.strftime("%H:%M:%S"), node))
                self.restart(node)

    def footprint(self):
        rows = {}
        for node in ["cap"] + self.res:
            pid = self.pid(f"{node} daemon")
            try:
                rows[node] = (pid, private_kib(pid), len(os.listdir(f"/proc/{pid}/fd")))
            except (OSError, TypeError):
                pass
        return rows

    def damaged_files(self, before):
        """Config files that do not parse, and files empty now that were not."""
        found = []
        for node in ["cap"] + self.res:
            root = self.root(node)
            for conf in sorted((root / "etc" / "config").iterdir()):
                r = subprocess.run([root / "sbin" / "uci", "-q", "show", conf.name], capture_output=True)
                if conf.stat().st_size == 0 or r.returncode != 0:
                    found.append(f"{conf} (does not parse)")
            for path in files_of(root):
                if path.suffix == ".json":
                    try:
                        json.loads(path.read_text())
                    except (ValueError, OSError):
                        found.append(f"{path} (half-written JSON)")
        found += [f"{p} (left empty)" for p in sorted(empty_files(self.dir) - before)]
        return found


def netns_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][:1] != "Z"
    except OSError:
        return False


def files_of(root):
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = Path(dirpath) / name
            if path.is_file() and not path.is_symlink():
                yield path


def empty_files(workdir):
    """Empty files of the node roots; uci's staging files are empty after a
    commit, by design."""
    return {p for node in workdir.iterdir() if (node / "root").is_dir() for p in files_of(node / "root")
            if p.stat().st_size == 0 and p.name != "soak-filler" and p.parent.name != ".uci"}


def staged_left(workdir):
    """uci changes staged and never committed nor reverted, per node."""
    return sorted(f"{node.name}: {p.name}" for node in workdir.iterdir() if (node / "root" / "tmp" / ".uci").is_dir()
                  for p in (node / "root" / "tmp" / ".uci").iterdir() if p.is_file() and p.stat().st_size > 0)


CYCLE = ["re_kill9", "link_cut", "re_sigstop", "loss", "broker_restart", "mid_apply_kill9", "bus_stopped",
         "delay", "cap_kill9", "tmp_full"]


def seconds_text(values):
    done = sorted(v for v in values if v is not None)
    if not done:
        return "none arrived"
    return (f"median {statistics.median(done):.1f} s, p90 {done[int(0.9 * (len(done) - 1))]:.1f} s, "
            f"max {done[-1]:.1f} s")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--res", type=int, default=32)
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--fault-seconds", type=float, default=20)
    p.add_argument("--dir", default="/tmp/vn-bench-soak")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--log-level", default="5")
    args = p.parse_args()
    random.seed(args.seed)
    soak = Soak(Path(args.dir).resolve(), args.res, args.fault_seconds)
    if (soak.dir / "mesh.json").exists():
        soak.mesh("down", check=False)
    started = time.monotonic()
    soak.mesh("up", "--netns", "--res", args.res, "--log-level", args.log_level)
    try:
        first = soak.web_apply()
        soak.wait_arrival(first, time.monotonic())
        time.sleep(5)
        empty_before = empty_files(soak.dir)
        start_print = soak.footprint()
        end = time.monotonic() + args.minutes * 60
        i = 0
        while time.monotonic() < end:
            kind = CYCLE[i % len(CYCLE)]
            i += 1
            value, made = soak.period(kind)
            if value is not None:
                took = soak.wait_arrival(value, made)
                soak.applies.append((f"during {kind}", took))
                behind = "" if took is not None else " (behind: " + ", ".join(
                    f"{n} '{soak.ssid(n)}'" for n in soak.res if soak.ssid(n) != value) + ")"
                print(f"{time.strftime('%H:%M:%S')} {kind} on {soak.target}: apply '{value}' held by every RE "
                      f"{'NEVER' if took is None else f'after {took:.1f} s'}{behind}", flush=True)
            elif kind not in soak.skipped:
                soak.applies.append((f"during {kind}", None))
            soak.check_daemons()
            quiet = soak.web_apply()
            took = soak.wait_arrival(quiet, time.monotonic()) if quiet else None
            soak.applies.append(("quiet", took))
            soak.check_daemons()
        end_print = soak.footprint()
        damaged = soak.damaged_files(empty_before)
        report(args, soak, time.monotonic() - started, start_print, end_print, damaged, staged_left(soak.dir))
    finally:
        soak.mesh("down", check=False)
        soak.unmount_all()
    return 0


def report(args, soak, elapsed, start_print, end_print, damaged, staged):
    during = [t for label, t in soak.applies if label != "quiet"]
    quiet = [t for label, t in soak.applies if label == "quiet"]
    lost = [label for label, t in soak.applies if t is None]
    print(f"\n## Fault soak: {args.res} REs, {args.minutes:g} min of faults "
          f"({elapsed / 60:.1f} min in all), faults of {args.fault_seconds:g} s\n")
    print("| figure | value |\n|---|---|")
    print(f"| faults injected | {sum(soak.faults.values())}: "
          + ", ".join(f"{k} {v}" for k, v in sorted(soak.faults.items())) + " |")
    if soak.skipped:
        print("| faults not possible here | " + ", ".join(f"{k} {v}" for k, v in sorted(soak.skipped.items())) + " |")
    print(f"| applies made | {len(soak.applies)} ({len(during)} during faults, {len(quiet)} in a quiet mesh) |")
    print(f"| every RE held an apply made during a fault | {seconds_text(during)} |")
    print(f"| every RE held an apply made in a quiet mesh | {seconds_text(quiet)} |")
    print(f"| applies that never arrived (within {ARRIVAL_LIMIT_S} s) | {len(lost)}"
          + (f": {', '.join(lost)}" if lost else "") + " |")
    print(f"| daemon exits no fault caused | {len(soak.unexpected_exits)}"
          + (": " + ", ".join(f"{n} at {t}" for t, n in soak.unexpected_exits) if soak.unexpected_exits else "")
          + " |")
    print(f"| kills between `uci set` and `uci commit` | {soak.mid_apply['kills']} "
          f"(window missed {soak.mid_apply['missed']}); left an RE behind: {soak.mid_apply['left_behind']} |")
    same = [n for n in end_print if n in start_print and start_print[n][0] == end_print[n][0]]
    for label, nodes in (("CAP daemon", [n for n in same if n == "cap"]),
                         ("RE daemons never restarted", [n for n in same if n != "cap"])):
        if nodes:
            mem = [end_print[n][1] - start_print[n][1] for n in nodes]
            fds = [end_print[n][2] - start_print[n][2] for n in nodes]
            print(f"| {label}: private memory drift, descriptors drift | "
                  f"{min(mem):+d} to {max(mem):+d} KiB, {min(fds):+d} to {max(fds):+d} ({len(nodes)} daemons) |")
    print(f"| files left empty or half-written | {len(damaged)}"
          + (": " + "; ".join(damaged[:10]) if damaged else "") + " |")
    print(f"| uci changes left staged at the end | {len(staged)}" + (": " + ", ".join(staged) if staged else "") + " |")


if __name__ == "__main__":
    sys.exit(main())
