"""The builds a benchmark measures side by side in one run, and its table of
figures with the ratios.

Every benchmark measures this tree's build (VN_BIN_DIR and VN_LIB_DIR, else
build-rel, else build) and, with --against, another one: a build folder (the
launcher of its source tree starts it), or a commit, checked out into a
temporary worktree with this tree's firmware stand-ins copied in (the
children's CPU is theirs, so both builds must run the same ones), and built
there as a release. --rounds N measures each build N times, alternating, and
takes each figure's median: the machine's load then weighs on both alike.
"""

import os
import shutil
import statistics
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# The stand-ins that make the children's CPU: the same in both trees.
STAND_INS = ("sim/firmware", "sim/uci_savedir")
# What scripts/setup.sh builds below build/.
SETUP_MADE = ("openwrt", "syslog-ng")


class Build:
    """tag: "this" for this tree's build, "against" for the other (in file names)."""

    def __init__(self, tag, label, bin_dir, lib_dir, tree):
        self.tag, self.label = tag, label
        self.bin_dir, self.lib_dir, self.tree = Path(bin_dir), Path(lib_dir), Path(tree)
        self.launcher = self.tree / "sim" / "mesh" / "mesh"

    @contextmanager
    def active(self):
        """The environment the launcher and the tests' mesh fixtures read:
        this build's daemon, the platform programs of this tree."""
        saved = {k: os.environ.get(k) for k in ("VN_BIN_DIR", "VN_LIB_DIR", "VN_OPENWRT_DIR")}
        os.environ["VN_BIN_DIR"] = str(self.bin_dir)
        os.environ["VN_LIB_DIR"] = str(self.lib_dir)
        os.environ["VN_OPENWRT_DIR"] = saved["VN_OPENWRT_DIR"] or str(REPO / "build" / "openwrt")
        try:
            yield self
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v


def launcher_run(launcher, *args, workdir):
    r = subprocess.run(["/usr/bin/python3", str(launcher), *args, "--dir", str(workdir)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{launcher} {args[0]} failed:\n{r.stderr.strip()}")
    return r.stdout


def add_arguments(parser):
    parser.add_argument("--against", metavar="DIR|COMMIT",
                        help="a second build to measure beside this one: its build folder, or a commit to build")
    parser.add_argument("--rounds", type=int, default=1, help="measurements of each build, alternating")


def this_build():
    if os.environ.get("VN_BIN_DIR"):
        bin_dir = Path(os.environ["VN_BIN_DIR"])
        lib_dir = Path(os.environ.get("VN_LIB_DIR", bin_dir.parent / "lib"))
    else:
        folder = next((REPO / d for d in ("build-rel", "build") if (REPO / d / "bin").is_dir()), REPO / "build")
        bin_dir, lib_dir = folder / "bin", folder / "lib"
    return Build("this", f"this tree ({bin_dir})", bin_dir, lib_dir, REPO)


def source_tree(folder):
    for line in (folder / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            return Path(line.split("=", 1)[1])
    raise SystemExit(f"{folder}: no CMakeCache.txt that names its source tree")


def build_commit(commit, tmp):
    """A release build of commit in a worktree below tmp."""
    rev = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", commit], check=True,
                         capture_output=True, text=True).stdout.strip()
    tree = Path(tmp) / f"tree-{rev}"
    subprocess.run(["git", "-C", str(REPO), "worktree", "add", "--detach", str(tree), rev], check=True,
                   capture_output=True)
    for part in STAND_INS:
        shutil.rmtree(tree / part, ignore_errors=True)
        shutil.copytree(REPO / part, tree / part, symlinks=True)
    # The programs scripts/setup.sh builds (platform tools, syslog-ng) are
    # this tree's, for both builds alike.
    (tree / "build").mkdir(exist_ok=True)
    for made in (REPO / "build").iterdir():
        if made.name in SETUP_MADE:
            (tree / "build" / made.name).symlink_to(made)
    build = tree / "build-rel"
    print(f"building {rev} in {tree} (this tree's stand-ins copied in)", flush=True)
    for cmd in (["cmake", "-S", str(tree), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DVN_BUILD_TESTS=OFF"],
                ["cmake", "--build", str(build), "-j", str(min(8, os.cpu_count() or 1))]):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return Build("against", f"commit {rev}", build / "bin", build / "lib", tree)


@contextmanager
def builds(args):
    """This tree's build, then the one --against names (built first when it
    is a commit, its worktree removed at the end)."""
    found = [this_build()]
    with tempfile.TemporaryDirectory(prefix="vn-bench-build-") as tmp:
        worktree = None
        try:
            if args.against:
                folder = Path(args.against)
                if (folder / "bin" / "vn_info_sync_mqtt").exists():
                    found.append(Build("against", f"build {folder}", folder / "bin", folder / "lib", source_tree(folder)))
                else:
                    found.append(build_commit(args.against, tmp))
                    worktree = found[-1].tree
            yield found
        finally:
            if worktree:
                subprocess.run(["git", "-C", str(REPO), "worktree", "remove", "--force", str(worktree)],
                               capture_output=True)


def measure_all(found, rounds, measure):
    """measure(build) -> {figure: value}, for each build and round, the
    order alternating; a list of each build's rounds."""
    results = [[] for _ in found]
    for r in range(rounds):
        order = range(len(found)) if r % 2 == 0 else reversed(range(len(found)))
        for i in order:
            with found[i].active() as b:
                print(f"== {b.label}, round {r + 1} of {rounds}, load average {os.getloadavg()[0]:.2f}",
                      flush=True)
                results[i].append(measure(b))
    return results


def run(args, measure):
    """Measures each build; prints the table and returns it as
    {figure: [median of each build]}."""
    with builds(args) as found:
        return print_table(found, measure_all(found, args.rounds, measure))


def median_of(rounds, figure):
    values = [r[figure] for r in rounds if r.get(figure) is not None]
    return statistics.median(values) if values else None


def print_table(found, results):
    figures = list(dict.fromkeys(f for rounds in results for r in rounds for f in r))
    table = {f: [median_of(rounds, f) for rounds in results] for f in figures}
    width = max([len(f) for f in figures] + [6])
    heads = [f"[{i + 1}]" for i in range(len(found))]
    for i, b in enumerate(found):
        print(f"{heads[i]} {b.label}")
    line = f"{'figure':{width}}  " + "  ".join(f"{h:>10}" for h in heads)
    if len(found) > 1:
        line += "  " + "  ".join(f"{'[1]/' + h:>8}" for h in heads[1:])
    print(line)
    for f, values in table.items():
        cells = [f"{'n/a':>10}" if v is None else f"{v:10.0f}" if abs(v) >= 100 else f"{v:10.3f}"
                 for v in values]
        ratios = []
        for v in values[1:]:
            ok = values[0] is not None and v not in (None, 0)
            ratios.append(f"{values[0] / v:8.2f}" if ok else f"{'n/a':>8}")
        print(f"{f:{width}}  " + "  ".join(cells + ratios))
    return table
