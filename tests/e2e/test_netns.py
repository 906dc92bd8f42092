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
    recorded = mesh.state["netns"]["namespaces"]
    made = set(recorded)
    # Each is recorded before it is made: the launcher may have died between the two for the last one.
    assert set(recorded[:-1]) <= namespaces()
    mesh.run("down")
    assert not made & namespaces()
    assert not (mesh.dir / "mesh.json").exists()


@needs_root
def test_link_commands(mesh_factory):
    """Faults show in `mesh link show` and `mesh status`; heal takes them away;
    a bad value is refused with the reason. A wireless uplink starts with its
    own delay and loss."""
    mesh = mesh_factory("--netns", "--res", "2", "--uplink", "re2=wireless:cap")
    netem = mesh.state["netns"]["delay_by"] == "netem"

    def delayed(shown):
        # Without netem the delay is the delayer's: running, and every packet of eth0 handed to it.
        return "qdisc netem" in shown if netem else (
            "delayer: pid" in shown and ", running" in shown
            and "-A OUTPUT -o eth0 -j NFQUEUE" in shown and "-A PREROUTING -i eth0 -j NFQUEUE" in shown)

    assert delayed(mesh.run("link", "re2", "show").stdout)
    link(mesh, "re1", "cut")
    link(mesh, "re1", "rate", "512")
    link(mesh, "re1", "delay", "100+10")
    shown = mesh.run("link", "re1", "show").stdout
    assert 'iifname "eth0" drop' in shown and ("qdisc netem" if netem else "tbf") in shown and delayed(shown)
    status = mesh.run("status", check=False).stdout
    assert "re1 cut, delay 100ms+10, rate 512kbit" in status and "re2 up, loss 0.5%, delay 4ms+2" in status
    unreachable = exec_on(mesh, "re1", "python3", "-c",
                          "import socket,sys; s=socket.socket(); s.settimeout(1); "
                          f"sys.exit(s.connect_ex(({mesh.node('cap')['ip']!r}, 8883)) == 0)")
    assert unreachable.returncode == 0, unreachable.stderr
    link(mesh, "re1", "heal")
    shown = mesh.run("link", "re1", "show").stdout
    assert not [left for left in ("drop", "qdisc netem", "-j NFQUEUE", "delayer: pid") if left in shown]
    assert not any(p["what"] == "re1 delayer" for p in mesh.state["pids"])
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


DELAYER = LAUNCHER.parent / "delayer.py"
# Counts the datagrams that reach port 9 within the seconds given.
COUNT_DATAGRAMS = ("import socket,sys,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                   "s.bind(('0.0.0.0',9));s.settimeout(0.2);end=time.monotonic()+float(sys.argv[1]);n=0\n"
                   "print('ready',flush=True)\n"
                   "while time.monotonic()<end:\n  try: s.recv(64);n+=1\n  except OSError: pass\nprint(n)")


@pytest.fixture
def queued_pair():
    """Two namespaces joined by a veth pair; what the first sends out of
    eth0 goes to netfilter queue 0, where a delayer started by the test
    holds it."""
    names = [f"vnq{os.getpid()}-{side}" for side in "ab"]
    for ns in names:
        subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", names[0], "link", "add", "eth0", "type", "veth", "peer", "name", "eth0",
                        "netns", names[1]], check=True)
        for ns, addr in zip(names, ("192.0.2.1/24", "192.0.2.2/24")):
            subprocess.run(["ip", "-n", ns, "addr", "add", addr, "dev", "eth0"], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", "eth0", "up"], check=True)
        subprocess.run(["ip", "netns", "exec", names[0], "iptables-nft", "-t", "mangle", "-A", "OUTPUT", "-o", "eth0",
                        "-j", "NFQUEUE", "--queue-num", "0"], check=True)
        yield names
    finally:
        for ns in names:
            for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split():
                os.kill(int(pid), 9)
            subprocess.run(["ip", "netns", "del", ns])


def in_ns(ns, *cmd, **kw):
    return subprocess.Popen(["ip", "netns", "exec", ns, *map(str, cmd)], stdout=subprocess.PIPE, text=True, **kw)


@needs_root
@pytest.mark.parametrize("sent,limit,stop_early,arrive,log_says", [
    # Past its bound the delayer drops, as a full queue does.
    (20, 5, False, 5, "5 packets held, 15 dropped"),
    # Stopped while it holds packets for far longer than the wait, it lets them all go.
    (3, 1000, True, 3, "3 let go at the stop"),
], ids=["bounded", "stop-lets-held-go"])
def test_delayer(queued_pair, tmp_path, sent, limit, stop_early, arrive, log_says):
    sender, receiver = queued_pair
    log = tmp_path / "delayer.log"
    delay_ms = 60000 if stop_early else 300
    with open(log, "w") as out:
        delayer = subprocess.Popen(["ip", "netns", "exec", sender, "/usr/bin/python3", DELAYER, "--delay", str(delay_ms),
                                    "--limit", str(limit)], stdout=out, stderr=subprocess.STDOUT)
    counter = in_ns(receiver, "/usr/bin/python3", "-c", COUNT_DATAGRAMS, "5")
    try:
        assert counter.stdout.readline().strip() == "ready"
        wait_for(lambda: "holding queue 0" in log.read_text(), what="the delayer bound to its queue")
        subprocess.run(["ip", "netns", "exec", sender, "/usr/bin/python3", "-c",
                        "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                        f"for _ in range({sent}): s.sendto(b'x',('192.0.2.2',9))"], check=True)
        if stop_early:
            time.sleep(0.5)
            delayer.terminate()
        assert int(counter.communicate(timeout=30)[0].strip()) == arrive
    finally:
        delayer.terminate()
        delayer.wait(timeout=10)
    assert log_says in log.read_text()
