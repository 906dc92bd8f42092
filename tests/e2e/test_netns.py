"""The mesh on real network stacks (mesh up --netns): links that drop, lose or
delay packets while the nodes stay up, and what the settings sync makes of it.

Each scenario is one small mesh of its own, so they run side by side; cuts are
short (the RE gives up a dead broker link within about 20 s, and an RE that
finds the link back is in step within seconds), and the loss scenario lasts
as long as three applies in a row take (well under a minute here).
"""

import os
import subprocess
import time

import pytest

from conftest import LAUNCHER, Mesh, uci_get, wait_for

needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="mesh up --netns makes network namespaces, which needs root "
                                       "(CI runs as root)")

# Long enough for an RE to find its broker link dead during the cut (idle
# probes after 5 s, given up 20 s after the last answer): the heal then meets
# a reconnecting RE, not an old session that merely resumes.
CUT_S = 35
# From a heal (or an apply) until the RE holds the settings: the goal is a few
# seconds; the margin is for a loaded runner.
IN_STEP_S = 45


def netem_available():
    probe = f"vnprobe-test-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", probe], check=True)
    try:
        subprocess.run(["ip", "-n", probe, "link", "set", "lo", "up"], check=True)
        return subprocess.run(["tc", "-n", probe, "qdisc", "add", "dev", "lo", "root", "netem", "delay", "1ms"],
                              capture_output=True).returncode == 0
    finally:
        subprocess.run(["ip", "netns", "del", probe])


def ssid(mesh, node):
    return uci_get(mesh, node, "wireless.wl1.ssid")


def exec_on(mesh, node, *cmd):
    """mesh exec: cmd inside the node (its namespace, uci and ubus)."""
    return subprocess.run(["/usr/bin/python3", str(LAUNCHER), "exec", node, "--dir", str(mesh.dir), "--", *cmd],
                          capture_output=True, text=True, timeout=60)


def web_apply(mesh, value):
    """The CAP's web apply step, run inside the CAP as its web server would."""
    r = exec_on(mesh, "cap", "vn_wifi_apply", f"ssid_2g={value}", f"ssid_5g={value}")
    assert r.returncode == 0, r.stderr
    assert ssid(mesh, "cap") == value


def res_of(mesh):
    return [n["name"] for n in mesh.state["nodes"] if n["role"] == "re"]


def wait_in_step(mesh, nodes, value, seen=None):
    """Until every node holds value; seen collects every value they held."""
    def check():
        values = {n: ssid(mesh, n) for n in nodes}
        if seen is not None:
            seen.update(values.values())
        return all(v == value for v in values.values())
    wait_for(check, timeout_s=IN_STEP_S, what=f"{', '.join(nodes)} holding '{value}'")


def link(mesh, node, *action):
    mesh.run("link", node, *action)


def cut_while_settings_change_twice(mesh):
    """The cut RE ends on the latest settings and never goes back to the older ones."""
    old = ssid(mesh, "re1")
    link(mesh, "re1", "cut")
    web_apply(mesh, "VN-NS-FIRST")
    wait_in_step(mesh, ["re2"], "VN-NS-FIRST")
    web_apply(mesh, "VN-NS-LATEST")
    wait_in_step(mesh, ["re2"], "VN-NS-LATEST")
    time.sleep(CUT_S)
    assert ssid(mesh, "re1") == old
    link(mesh, "re1", "heal")
    wait_in_step(mesh, ["re1"], "VN-NS-LATEST")
    held = set()
    for _ in range(20):
        held.add(ssid(mesh, "re1"))
        time.sleep(0.25)
    assert held == {"VN-NS-LATEST"}


def several_cut_at_once(mesh):
    cut = ["re1", "re2", "re3"]
    for node in cut:
        link(mesh, node, "cut")
    web_apply(mesh, "VN-NS-MANY")
    wait_in_step(mesh, ["re4"], "VN-NS-MANY")
    time.sleep(CUT_S)
    for node in cut:
        link(mesh, node, "heal")
    wait_in_step(mesh, res_of(mesh), "VN-NS-MANY")


def cap_restart_during_cut(mesh):
    link(mesh, "re1", "cut")
    web_apply(mesh, "VN-NS-RESTART")
    mesh.run("restart", "cap")
    time.sleep(CUT_S)
    link(mesh, "re1", "heal")
    wait_in_step(mesh, res_of(mesh), "VN-NS-RESTART")


def loss_on_every_re(mesh):
    """30 % of the packets lost in each direction: every apply still arrives."""
    for node in res_of(mesh):
        link(mesh, node, "loss", "30")
    for i in range(3):
        value = f"VN-NS-LOSS-{i}"
        web_apply(mesh, value)
        wait_in_step(mesh, res_of(mesh), value)
    assert all(mesh.status()[n]["connected"] for n in res_of(mesh))


def long_round_trip(mesh):
    """400 ms round trip on every RE: start-up (every RE daemon restarted) and
    applies converge."""
    for node in res_of(mesh):
        link(mesh, node, "delay", "400")
    for node in res_of(mesh):
        mesh.run("restart", node)
    web_apply(mesh, "VN-NS-SLOW")
    wait_in_step(mesh, res_of(mesh), "VN-NS-SLOW")


SCENARIOS = [
    pytest.param(cut_while_settings_change_twice, 2, id="cut-while-settings-change-twice"),
    pytest.param(several_cut_at_once, 4, id="several-cut-at-once"),
    pytest.param(cap_restart_during_cut, 2, id="cap-restart-during-cut"),
    pytest.param(loss_on_every_re, 3, id="30-percent-loss"),
    pytest.param(long_round_trip, 2, id="400-ms-round-trip"),
]


@needs_root
@pytest.mark.parametrize("scenario,res", SCENARIOS)
def test_scenario(mesh_factory, scenario, res):
    if scenario is long_round_trip and not netem_available():
        pytest.skip("this kernel has no netem queueing discipline (sch_netem), so no delay can be made")
    mesh = mesh_factory("--netns", "--res", str(res), "--log-level", "7")
    wait_in_step(mesh, res_of(mesh), ssid(mesh, "cap"))
    scenario(mesh)


def namespaces():
    return set(os.listdir("/run/netns")) if os.path.isdir("/run/netns") else set()


@needs_root
def test_down_after_a_killed_launcher_removes_every_namespace(tmp_path):
    mesh = Mesh(tmp_path / "mesh")
    launcher = subprocess.Popen(["/usr/bin/python3", str(LAUNCHER), "up", "--netns", "--res", "2",
                                 "--dir", str(mesh.dir)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: (mesh.dir / "mesh.json").exists() and "netns" in mesh.state
                 and len(mesh.state["netns"]["namespaces"]) >= 2, timeout_s=30, what="the first namespaces")
    finally:
        launcher.kill()
        launcher.wait()
    made = set(mesh.state["netns"]["namespaces"])
    assert made <= namespaces()
    mesh.run("down")
    assert not made & namespaces()
    assert not (mesh.dir / "mesh.json").exists()


@needs_root
def test_link_commands(mesh_factory):
    """Faults show in `mesh link show` and `mesh status`; heal takes them away;
    a bad value is refused with the reason."""
    mesh = mesh_factory("--netns", "--res", "1")
    link(mesh, "re1", "cut")
    link(mesh, "re1", "rate", "512")
    shown = mesh.run("link", "re1", "show").stdout
    assert 'iifname "eth0" drop' in shown and "tbf" in shown
    assert "re1 cut, rate 512kbit" in mesh.run("status", check=False).stdout
    unreachable = exec_on(mesh, "re1", "python3", "-c",
                          "import socket,sys; s=socket.socket(); s.settimeout(1); "
                          f"sys.exit(s.connect_ex(({mesh.node('cap')['ip']!r}, 8883)) == 0)")
    assert unreachable.returncode == 0, unreachable.stderr
    link(mesh, "re1", "heal")
    assert "drop" not in mesh.run("link", "re1", "show").stdout
    for bad in (["loss", "120"], ["rate", "fast"], ["delay", "x"], ["loss"]):
        r = mesh.run("link", "re1", *bad, check=False)
        assert r.returncode != 0 and r.stderr.startswith("mesh: "), (bad, r.stderr)


def test_netns_refused_without_root(tmp_path):
    """Run by another user than root, the launcher says what --netns needs."""
    as_user = [] if os.geteuid() != 0 else ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    r = subprocess.run([*as_user, "/usr/bin/python3", str(LAUNCHER), "up", "--netns", "--dir", str(tmp_path / "mesh")],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "'mesh up --netns' needs root" in r.stderr
    assert not (tmp_path / "mesh").exists()
