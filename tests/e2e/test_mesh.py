"""A whole mesh on one machine: start, connections, bus objects, teardown."""

import os
import re
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import Mesh, member_client, wait_for

# Platform paths the daemon and its firmware may touch; a run must leave each
# of them untouched on the real machine (everything goes to node roots).
DAEMON_PATHS = [
    "/var/run/vn_whc_sync", "/tmp/vn_whc_quire", "/tmp/mesh_sys_config", "/tmp/log/re_count",
    "/tmp/log/5g_channel_refer_ip", "/etc/syslog-ng.d/vn_info_sync_mqtt.conf",
    "/tmp/eno_re_info.log", "/usr/share/vessun/cc/mq_a1", "/etc/config/vessun", "/tmp/.uci",
    "/sim",
]


def object_methods(mesh, node):
    r = mesh.ubus(node, "list", "-v", "vn_info_sync_mqtt")
    assert r.returncode == 0, r.stderr
    return set(re.findall(r'^\t"([^"]+)":', r.stdout, re.M))


def test_cap_and_two_res_come_up_and_stay_connected(mesh):
    status = mesh.status()
    assert set(status) == {"cap", "re1", "re2"}
    time.sleep(3)  # a few keep-alive rounds; nobody may drop out
    for name, row in mesh.status().items():
        assert row["daemon"] and row["bus"] and row["connected"] and row["object"], (name, row)
    cap_log = mesh.log("cap")
    for re_node in ("re1", "re2"):
        ip = mesh.node(re_node)["ip"]
        assert f'"method":"mqtt_conn_re","payload":"{ip}"' in cap_log
    # One loop thread drives everything, the broker connection included.
    for name in status:
        threads = os.listdir(f"/proc/{mesh.daemon_pid(name)}/task")
        assert len(threads) == 1, (name, threads)


def test_each_bus_object_has_the_methods_of_its_role(mesh):
    cap = object_methods(mesh, "cap")
    re1 = object_methods(mesh, "re1")
    assert "log_level" in cap and "log_level" in re1
    assert re1 == object_methods(mesh, "re2")
    r = mesh.ubus("re1", "call", "vn_info_sync_mqtt", "topo_dump")
    # ubus exits with the bus status negated: 3 (method not found) is 253.
    assert r.returncode == 256 - 3 and "Method not found" in r.stderr
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "log_level", '{"level":"debug"}')
    assert r.returncode == 0 and '"success": 1' in r.stdout


def test_broker_refuses_a_wrong_secret(mesh):
    cap = mesh.node("cap")
    results = []
    client = member_client(mesh, client_id="intruder", mac=mesh.node("re1")["bh_mac"], secret="0" * 64)
    client.on_connect = lambda c, u, f, rc, p=None: results.append(rc)
    client.connect(cap["ip"], 8883)
    client.loop_start()
    try:
        wait_for(lambda: results, 10, "the broker's answer")
    finally:
        client.loop_stop()
    assert results[0] != 0, "the broker accepted a wrong secret"


def test_a_restarted_daemon_reconnects_and_announces_itself_again(mesh):
    ip = mesh.node("re1")["ip"]
    announce = f'"method":"mqtt_conn_re","payload":"{ip}"'
    before = mesh.log("cap").count(announce)
    os.kill(mesh.daemon_pid("re1"), 9)
    wait_for(lambda: not mesh.status()["re1"]["daemon"], 10, "re1 to end")
    mesh.run("restart", "re1")
    wait_for(lambda: mesh.log("cap").count(announce) > before, 20, "re1's new announcement")
    assert mesh.status()["re1"]["connected"]


def test_down_ends_everything_and_nothing_is_written_outside(mesh_factory):
    existed = {p for p in DAEMON_PATHS if os.path.lexists(p)}
    mesh = mesh_factory("--res", "3", "--uplink", "re3=wireless:re1")
    status = mesh.status()
    assert len(status) == 4 and all(r["connected"] for r in status.values())
    pids = [p["pid"] for p in mesh.state["pids"]]
    mesh.run("down")
    for pid in pids:
        assert not os.path.exists(f"/proc/{pid}") or _is_zombie(pid), f"process {pid} still runs"
    leaked = {p for p in DAEMON_PATHS if os.path.lexists(p)} - existed
    assert not leaked, f"written outside the node roots: {leaked}"
    out = subprocess.run(["pgrep", "-f", str(mesh.dir)], capture_output=True, text=True).stdout.split()
    assert not out, f"processes of this mesh still run: {out}"


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].startswith("Z")
    except OSError:
        return True


@pytest.mark.parametrize("bad", ["--res=40", "--uplink=re9=wired", "--product=cap=xx", "--period-divisor=0"])
def test_up_refuses_bad_arguments_with_a_clear_message(tmp_path, bad):
    r = Mesh(tmp_path / "bad").run("up", bad, check=False)
    assert r.returncode != 0 and r.stderr.strip()
    assert not (tmp_path / "bad" / "mesh.json").exists()
