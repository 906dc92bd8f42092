"""Fixtures that start and stop simulated meshes with the launcher."""

import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import secrets
import shlex
import string
import subprocess
import time
from functools import lru_cache
from pathlib import Path

import paho.mqtt.client as mqtt
import pytest

REPO = Path(__file__).resolve().parents[2]
LAUNCHER = REPO / "sim" / "mesh" / "mesh"
WIFI_SYNC_SH = REPO / "sim" / "firmware" / "usr" / "lib" / "sim" / "wifi_sync.sh"


def pytest_configure(config):
    config.addinivalue_line("markers", "inputs: feeds the daemon's parsers what other nodes, members or programs "
                            "may send (scripts/test.sh runs these under ASan+UBSan too)")


class Mesh:
    def __init__(self, workdir):
        self.dir = Path(workdir)

    def run(self, *args, check=True):
        r = subprocess.run(["/usr/bin/python3", str(LAUNCHER), *args, "--dir", str(self.dir)],
                           capture_output=True, text=True, timeout=180)
        if check and r.returncode != 0:
            raise AssertionError(f"mesh {' '.join(args)} failed:\n{r.stdout}\n{r.stderr}")
        return r

    @property
    def state(self):
        return json.loads((self.dir / "mesh.json").read_text())

    def status(self):
        return {row["name"]: row for row in json.loads(self.run("status", "--json", check=False).stdout)}

    def root(self, node):
        return self.dir / node / "root"

    def log(self, node):
        return (self.dir / node / "daemon.log").read_text(errors="replace")

    def node(self, name):
        return next(n for n in self.state["nodes"] if n["name"] == name)

    def ubus(self, node, *args, timeout=5):
        """The platform's ubus CLI through the node's wrapper (the node's socket)."""
        cmd = [str(self.root(node) / "bin" / "ubus"), "-t", str(timeout), *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 5)

    def daemon_pid(self, node):
        return next(p["pid"] for p in self.state["pids"] if p["what"] == f"{node} daemon")


def launcher_module():
    """The launcher's own functions (node tools, ubusd's command line), for
    tests that build a node root without a mesh."""
    loader = importlib.machinery.SourceFileLoader("mesh_launcher", str(LAUNCHER))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def bin_dir():
    return Path(os.environ.get("VN_BIN_DIR", REPO / "build" / "bin"))


def node_env(mesh, node):
    """The environment a node's daemon runs its tools in: its root, and its
    own folders first on PATH."""
    root = mesh.root(node)
    path = [str(root / d) for d in ("usr/sbin", "usr/bin", "sbin", "bin")] + [str(bin_dir()), os.environ["PATH"]]
    return dict(os.environ, VN_SYSROOT=str(root), PATH=":".join(path))


def run_on(mesh, node, *argv):
    """A firmware tool or the uci tool, run as the node's daemon runs it."""
    return subprocess.run(list(argv), capture_output=True, text=True, env=node_env(mesh, node), timeout=20)


def uci_get(mesh, node, key):
    """The value as the node's uci tool sees it; None when missing."""
    r = run_on(mesh, node, "uci", "-q", "get", key)
    return r.stdout.rstrip("\n") if r.returncode == 0 else None


def committed_uci(mesh, node, package):
    """A node's committed package file as {section: {option: value}} (a list
    option: its values in order; an anonymous section: "@TYPE[N]"). Read
    from the file itself: `uci get` would apply the staged changes."""
    path = mesh.root(node) / "etc" / "config" / package
    sections, current, counts = {}, None, {}
    for line in path.read_text().splitlines() if path.exists() else []:
        words = shlex.split(line, comments=True)
        if not words:
            continue
        if words[0] == "config":
            n = counts.get(words[1], 0)
            counts[words[1]] = n + 1
            current = sections.setdefault(words[2] if len(words) > 2 else f"@{words[1]}[{n}]", {})
        elif words[0] == "option" and current is not None:
            current[words[1]] = words[2] if len(words) > 2 else ""
        elif words[0] == "list" and current is not None:
            current.setdefault(words[1], []).append(words[2] if len(words) > 2 else "")
    return sections


def staged_changes(mesh, node, package):
    """What the node's uci tool holds staged for the package ("" for nothing)."""
    path = mesh.root(node) / "tmp" / ".uci" / package
    return path.read_text().strip() if path.exists() else ""


@lru_cache(maxsize=None)
def wifi_sync_options():
    """Every wireless option (section.option) that the Wi-Fi sync carries, as
    the firmware stand-in maps its keys."""
    r = subprocess.run(["sh", "-c", f'. "{WIFI_SYNC_SH}"; for k in $WIFI_SYNC_KEYS; do wifi_sync_options "$k"; done'],
                       capture_output=True, text=True, check=True)
    return tuple(r.stdout.split())


def committed_wifi(mesh, node):
    """The node's committed values of the synced Wi-Fi options."""
    conf = committed_uci(mesh, node, "wireless")
    return {opt: conf.get(opt.split(".")[0], {}).get(opt.split(".")[1]) for opt in wifi_sync_options()}


def re_in_step(mesh, re):
    """The RE runs the CAP's Wi-Fi settings: its committed wireless file holds
    the CAP's committed values, and nothing is staged for it (staged values
    show in `uci get` and `mesh_cmd syncbuf`, not in what the radios run)."""
    return committed_wifi(mesh, re) == committed_wifi(mesh, "cap") and staged_changes(mesh, re, "wireless") == ""


def res_in_step(mesh, res):
    return all(re_in_step(mesh, re) for re in res)


def member_client(mesh, client_id="member", mac="02:66:00:00:00:01", secret=None):
    """A paho client with credentials of this mesh, as any node holding the
    backhaul key could make them (a wrong secret when one is given)."""
    key = (mesh.dir / "broker" / "bh_key").read_text().splitlines()[0]
    random = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(14))
    user = f"VN{random}_0000000000_{mac}"
    if secret is None:
        secret = hashlib.sha256(f"{random}_{key}".encode()).hexdigest()
    client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
    client.username_pw_set(user, secret)
    client.tls_set(ca_certs=str(mesh.dir / "broker" / "ca.crt"))
    client.tls_insecure_set(True)  # the address is not in the certificate's names
    return client


def member_address(mesh, n=1):
    """An address of the mesh's block that no node has. The broker knows a
    member by the address it connects from; the CAP's own is the broker's."""
    return mesh.node("cap")["ip"].rsplit(".", 1)[0] + f".{200 + n}"


def connect_member(mesh, client, address=None):
    """Connects a member_client from its own address (member_address)."""
    client.connect(mesh.node("cap")["ip"], 8883, bind_address=address or member_address(mesh))


# For the meshes of tests that only wait for a protocol period to pass (the
# query, the offline check, rounds of descriptions): the daemons' periods
# last 1/PERIOD_DIVISOR, each in its production relation to the others.
PERIOD_DIVISOR = 4


def description_period_s(mesh):
    """How often each RE of this mesh describes itself."""
    return 10 / mesh.state.get("period_divisor", 1)


def untimed(text):
    """The lines of a sim log without the time the launcher or syslog-ng put
    before each."""
    return [re.sub(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d ", "", line) for line in text.splitlines()]


def wait_for(predicate, timeout_s=30, what="condition"):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    assert predicate(), f"timed out waiting for {what}"


def descriptions(mesh):
    """The descriptions the CAP has logged so far (it logs each at level 7)."""
    return mesh.log("cap").count('"method":"description"')


def more_descriptions(mesh, per_re, n_res):
    """Waits until every RE (on average) has reported per_re more times."""
    seen = descriptions(mesh)
    wait_for(lambda: descriptions(mesh) >= seen + per_re * n_res, timeout_s=15 * per_re + 10,
             what=f"{per_re} more descriptions per RE")


def stays_quiet(mesh, sent, n_res, settle=1, rounds=2):
    """sent() does not grow while every RE reports `rounds` more times, counted
    after `settle` reports each (the answer to a description already under way
    may still come)."""
    if settle:
        more_descriptions(mesh, settle, n_res)
    before = sent()
    more_descriptions(mesh, rounds, n_res)
    return sent() == before


@pytest.fixture
def mesh_factory(tmp_path_factory):
    """Meshes in short folders of pytest's own (mesh0, mesh1, ...): a node's
    bus socket, ROOT/var/run/ubus/ubus.sock, must fit in 107 bytes, which a
    folder named after a long test would not leave."""
    started = []

    def make(*up_args, name="mesh"):
        mesh = Mesh(tmp_path_factory.mktemp(name) / "mesh")
        mesh.run("up", *up_args)
        started.append(mesh)
        return mesh

    yield make
    for mesh in started:
        if (mesh.dir / "mesh.json").exists():
            mesh.run("down", check=False)
    for mesh in started:
        assert_no_sanitizer_report(mesh.dir)


def module_mesh(tmp_path_factory, name, *up_args):
    """One mesh for a whole test module: a module-scoped fixture yields from
    this, and the mesh goes down after the module's last test."""
    mesh = Mesh(tmp_path_factory.mktemp(name) / "mesh")
    mesh.run("up", *up_args)
    yield mesh
    mesh.run("down", check=False)
    assert_no_sanitizer_report(mesh.dir)


SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:",
                   "ERROR: LeakSanitizer")


def assert_no_sanitizer_report(workdir):
    """Sanitizer builds report into the logs; a report fails the test."""
    for log in Path(workdir).glob("*/*.log"):
        text = log.read_text(errors="replace")
        for mark in SANITIZER_MARKS:
            at = text.find(mark)
            assert at < 0, f"{log}:\n{text[max(0, at - 200):at + 4000]}"


@pytest.fixture
def mesh(mesh_factory):
    """A CAP and two REs, with the daemons at full log detail; their tests
    wait for rounds of descriptions, which come PERIOD_DIVISOR times as often."""
    return mesh_factory("--res", "2", "--log-level", "7", "--period-divisor", str(PERIOD_DIVISOR))
