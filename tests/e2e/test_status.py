"""What an operator sees of the mesh: the status object "vn_info_sync_mqtt.status"
on the CAP and on an RE, the state-change lines of the log, `mesh status`
naming an RE out of step and why, and one daemon per node."""

import json
import re
import subprocess
import time

import pytest

from conftest import LAUNCHER, PERIOD_DIVISOR, bin_dir, module_mesh, node_env, run_on, uci_get, untimed, wait_for

SILENT_S = 30  # no description for this long: the CAP calls the RE silent
CHECK_S = SILENT_S + 10  # and its check runs every 10 s


def fault_divisor(fault):
    """The silent cases only wait for the silence check: their meshes run
    their periods PERIOD_DIVISOR times as fast. The failed apply keeps
    production periods: its tree must show re1 between two collections."""
    return 1 if fault == "apply_fails" else PERIOD_DIVISOR


def show(mesh, node, *args):
    r = mesh.ubus(node, "call", "vn_info_sync_mqtt.status", "show", *args)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def cap_entry(mesh, re):
    ip = mesh.node(re)["ip"]
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt.status", "show", json.dumps({"ip": ip}))
    return json.loads(r.stdout)["nodes"][0] if r.returncode == 0 else None


def status_rows(mesh):
    r = mesh.run("status", "--json", check=False)
    return r.returncode, {row["name"]: row for row in json.loads(r.stdout)}


def all_in_step(mesh):
    return status_rows(mesh)[0] == 0


def lines(mesh, node, pattern):
    return [line for line in mesh.log(node).splitlines() if re.search(pattern, line)]


# ------------------------------------------------------------ the fault table

def apply_fails(mesh):
    fail = mesh.root("re1") / "sim" / "fail" / "vnwhc_info_sync.sh"
    fail.touch()
    r = run_on(mesh, "cap", "vn_wifi_apply", "ssid_2g=VN-STATUS-NEW")
    assert r.returncode == 0, r.stderr
    return fail.unlink


def stopped(mesh):
    mesh.run("stop", "re1")
    return lambda: mesh.run("restart", "re1")


def set_and_restart(mesh, assignments, package, expect_refusal):
    """Changes re1's settings and restarts it, which then cannot connect;
    returns what puts the old values back."""
    old = {a.split("=")[0]: uci_get(mesh, "re1", a.split("=")[0]) for a in assignments}
    for a in assignments:
        assert run_on(mesh, "re1", "uci", "set", a).returncode == 0
    assert run_on(mesh, "re1", "uci", "commit", package).returncode == 0
    if expect_refusal:
        r = mesh.run("restart", "re1", check=False)
        assert r.returncode == 1 and "refused by the broker" in r.stderr and "mqtt_auth: refused" in r.stderr, r.stderr
    else:
        mesh.run("restart", "re1", "--no-wait")

    def restore():
        for key, value in old.items():
            assert run_on(mesh, "re1", "uci", "set", f"{key}={value}").returncode == 0
        assert run_on(mesh, "re1", "uci", "commit", package).returncode == 0
        mesh.run("restart", "re1")

    return restore


def wrong_key(mesh):
    wrong = "0" * 32
    return set_and_restart(mesh, [f"wireless.backhaul_5g_ap_iface.key={wrong}",
                                  f"wireless.backhaul_2g_ap_iface.key={wrong}"], "wireless", True)


def lost_cap(mesh):
    nowhere = mesh.node("cap")["ip"].rsplit(".", 1)[0] + ".250"
    return set_and_restart(mesh, [f"vessun.common.CAP_IP={nowhere}"], "vessun", False)


# (fault, what the CAP's entry shows, what `mesh status` gives as the reason,
#  the CAP's lines at the fault and after it)
FAULTS = {
    "apply_fails": (apply_fails, lambda e: not e["sections"]["wifi"]["equal"] and e["sections"]["wifi"]["sends"] >= 2,
                    r"apply of wifi failed \(exit 1\)", (r"out of step: wifi \(\d+ sends since", "in step again")),
    "stopped": (stopped, lambda e: e["silent"], r"its daemon does not answer",
                (r"silent: no description for \d+ s", "heard again")),
    "wrong_key": (wrong_key, lambda e: e["silent"], r"not connected to the broker \(.*refused",
                  (r"silent: no description for \d+ s", "heard again")),
    "lost_cap": (lost_cap, lambda e: e["silent"], r"not connected to the broker",
                 (r"silent: no description for \d+ s", "heard again")),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_re_out_of_step(mesh_factory, fault):
    """The CAP's status object and `mesh status` name the RE and why, and say
    in step again once the fault is gone (a short name: the node's bus
    socket path must stay within 107 bytes)."""
    make_fault, shows, reason, (fault_line, healed_line) = FAULTS[fault]
    divisor = fault_divisor(fault)
    mesh = mesh_factory("--res", "2", "--period-divisor", str(divisor), name="m")
    wait_for(lambda: all_in_step(mesh), 40, "every RE in step")
    ip = mesh.node("re1")["ip"]
    marks = (rf"re {re.escape(ip)} {fault_line}", rf"re {re.escape(ip)} {healed_line}")
    assert not lines(mesh, "cap", marks[0])

    heal = make_fault(mesh)
    wait_for(lambda: (e := cap_entry(mesh, "re1")) is not None and shows(e) and not e["in_step"],
             CHECK_S / divisor + 15, "the CAP's status object on re1")  # some slack
    rc, rows = status_rows(mesh)
    assert rc == 1 and rows["re1"]["in_step"] is False, rows["re1"]
    assert re.search(reason, "; ".join(rows["re1"]["why"])), rows["re1"]["why"]
    assert rows["re2"]["in_step"] is True
    printed = mesh.run("status", check=False)
    assert printed.returncode == 1
    assert re.search(reason, next(line for line in printed.stdout.splitlines() if line.startswith("re1 ")))
    # The tree marks re1, or (once a collection went without it) lists it
    # among the REs started but missing; a stopped one is not started.
    tree = mesh.run("topo").stdout
    mark = r"\[out of step: .*wifi" if fault == "apply_fails" else r"\[silent\]"
    missing = re.search(r"^started but not in the CAP's tree: .*\bre1\b", tree, re.M)
    assert (re.search(rf"└─ re1 .*{mark}", tree) or (fault != "apply_fails" and missing)
            or (fault == "stopped" and "└─ re1 " not in tree)), tree

    heal()
    wait_for(lambda: all_in_step(mesh), 40, "every RE in step again")
    assert show(mesh, "cap", json.dumps({"ip": ip}))["nodes"][0]["in_step"] is True
    # One line per change of state, however many descriptions came meanwhile.
    assert [len(lines(mesh, "cap", m)) for m in marks] == [1, 1], mesh.log("cap")[-3000:]
    if fault == "apply_fails":
        assert len(lines(mesh, "re1", r"apply of wifi failed \(exit 1\), keeping")) == 1
        assert lines(mesh, "re1", "apply of wifi succeeded again")
        assert uci_get(mesh, "re1", "wireless.wl1.ssid") == "VN-STATUS-NEW"


@pytest.mark.parametrize("level", ["0", "2"])
def test_up_sees_the_connections_at_a_log_level_below_3(mesh_factory, level):
    """The daemons log nothing of their connection below level 3; up asks
    their status objects."""
    mesh = mesh_factory("--res", "1", "--log-level", level, name="m")
    rows = status_rows(mesh)[1]
    assert rows["cap"]["connected"] and rows["re1"]["connected"]


# ------------------------------------------------ one mesh at log level 3

@pytest.fixture(scope="module")
def quiet_mesh(tmp_path_factory):
    yield from module_mesh(tmp_path_factory, "quiet", "--res", "1", "--log-level", "3")


def test_an_re_shows_its_connection_applies_and_digests_and_no_secret(quiet_mesh):
    mesh = quiet_mesh
    wait_for(lambda: all_in_step(mesh), 40, "re1 in step")
    own = show(mesh, "re1")
    assert own["role"] == "re" and own["connected"] is True and own["connection_for_s"] >= 0
    assert own["last_heard_cap_s"] is not None
    assert own["applies"]["wifi"]["result"] == "ok" and own["applies"]["wifi"]["exit_status"] == 0
    assert set(own["digests"]) >= {"wifi", "access", "backhaul", "wifictl", "smart", "ozled"}
    assert own["counters"]["in"]["whc_sync"] >= 1 and own["counters"]["out"]["description"] >= 1
    cap = show(mesh, "cap")
    entry = cap["nodes"][0]
    assert entry["ip"] == mesh.node("re1")["ip"] and entry["mac"] == mesh.node("re1")["mac"]
    assert entry["in_topology"] is True and entry["depth"] == 1 and entry["mesh_version"] == 2
    assert cap["counters"]["in"]["description"] >= 1
    unknown = mesh.ubus("cap", "call", "vn_info_sync_mqtt.status", "show", '{"ip": "10.9.9.9"}')
    assert unknown.returncode != 0 and "Not found" in unknown.stderr
    key = uci_get(mesh, "re1", "wireless.backhaul_5g_ap_iface.key")
    secrets = {key, uci_get(mesh, "cap", "wireless.wl0.key"), uci_get(mesh, "cap", "wireless.wl1.key")}
    for node in ("cap", "re1"):
        answer = mesh.ubus(node, "call", "vn_info_sync_mqtt.status", "show").stdout
        assert not any(s in answer for s in secrets)


def test_status_calls_write_nothing_into_the_logs(quiet_mesh):
    """At log level 3 the daemons' logs hold only what they log of their own
    accord (lines seen before); ten `mesh status` calls add none."""
    mesh = quiet_mesh
    wait_for(lambda: all_in_step(mesh), 40, "re1 in step")
    logs = [mesh.dir / n / "daemon.log" for n in ("cap", "re1")] + [mesh.root(n) / "sim" / "syslog" for n in ("cap", "re1")]

    def text(path):
        return path.read_text(errors="replace") if path.exists() else ""

    # At rest: no log grew for 12 s (the first collections have logged theirs).
    before, deadline = None, time.monotonic() + 90
    while [text(p) for p in logs] != before:
        assert time.monotonic() < deadline, "the logs never came to rest"
        before = [text(p) for p in logs]
        time.sleep(12)
    for _ in range(10):
        mesh.run("status")
    for path, old in zip(logs, before):
        new = set(untimed(text(path)[len(old):])) - set(untimed(old))
        assert not new, (path, new)


def test_a_second_daemon_refuses_to_start_and_the_first_keeps_its_connection(quiet_mesh):
    mesh = quiet_mesh
    wait_for(lambda: show(mesh, "re1")["connected"], 20, "re1 connected")
    before = show(mesh, "re1")["connection_for_s"]
    r = subprocess.run([str(bin_dir() / "vn_info_sync_mqtt"), "-h"], capture_output=True, text=True,
                       env=node_env(mesh, "re1"), timeout=30)
    assert r.returncode == 1
    assert f"already running (pid {mesh.daemon_pid('re1')}" in r.stderr, r.stderr
    broker_log = (mesh.dir / "broker" / "mosquitto.log").read_text()
    assert "already connected" not in broker_log
    after = show(mesh, "re1")
    assert after["connected"] and after["connection_for_s"] >= before


def test_topo_into_a_reader_that_stops_early_ends_quietly(quiet_mesh):
    r = subprocess.run(f"/usr/bin/python3 {LAUNCHER} topo --dir {quiet_mesh.dir} | head -1", shell=True,
                       capture_output=True, text=True, timeout=60)
    assert r.stdout.startswith("cap ") and "Traceback" not in r.stderr, r.stderr


def test_a_daemon_without_option_s_logs_into_its_nodes_syslog(mesh_factory):
    mesh = mesh_factory("--res", "0", name="m")
    mesh.run("stop", "cap")
    daemon = subprocess.Popen([str(bin_dir() / "vn_info_sync_mqtt")], env=node_env(mesh, "cap"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        syslog = mesh.root("cap") / "sim" / "syslog"
        wait_for(lambda: syslog.exists() and "Connected to broker" in syslog.read_text(), 20, "the node's syslog")
    finally:
        daemon.terminate()
        daemon.wait(timeout=20)
    assert re.search(r"^\d{4}-\d\d-\d\dT[\d:]{8} vn_info_sync_mqtt daemon\.err mqtt_conn_on_connect\(\d+\):Connected",
                     syslog.read_text(), re.M)
