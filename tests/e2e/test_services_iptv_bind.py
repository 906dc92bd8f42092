"""Relayed services as users see them: the REs follow the CAP's IPTV ports,
the mesh is bound to the owner's account RE by RE, and the CAP collects the
REs' onboarding documents. One mesh serves the module: IPTV on the CAP's lan1
with VLAN 85, re1 wired on lan1 and started with the binding burst, re2 on
lan2."""

import json
import shlex

import pytest

from conftest import Mesh, module_mesh, run_on, uci_get, wait_for
from test_description import descriptions

OBJECT = "vn_info_sync_mqtt"
DESCRIPTION_PERIOD_S = 10
BIND_PASS_S = 10


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    yield from module_mesh(tmp_path_factory, "services", "--res", "2", "--log-level", "7", "--iptv", "lan1:85",
                           "--bind-loop", "re1")


def call(mesh, node, method, args="{}"):
    r = mesh.ubus(node, "call", OBJECT, method, args)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def calls(mesh, node, tool):
    path = mesh.root(node) / "sim" / "calls" / tool
    return [shlex.split(line) for line in path.read_text().splitlines()] if path.exists() else []


def port_service(mesh, node):
    return {key: uci_get(mesh, node, f"port_service.{key}")
            for key in ("iptv.enable", "iptv.vlan", "iptv_2.enable", "iptv_attr.vid", "iptv_attr.profile")}


IPTV_ON_85 = {"iptv.enable": "1", "iptv.vlan": "85", "iptv_2.enable": "1", "iptv_attr.vid": "0",
              "iptv_attr.profile": "1"}


def test_res_follow_the_caps_iptv_port_from_their_connection_on(mesh):
    wait_for(lambda: port_service(mesh, "re1") == IPTV_ON_85, what="re1's IPTV on with VLAN 85")
    wait_for(lambda: uci_get(mesh, "re2", "port_service.iptv.vlan") == "85", what="re2 told")
    assert uci_get(mesh, "re2", "port_service.iptv.enable") == "0"
    assert uci_get(mesh, "re2", "port_service.iptv_attr.vid") == "-1"
    assert calls(mesh, "re1", "port_service") == [["restart", "iptv"]]

    # The same settings again change nothing.
    assert call(mesh, "re1", "iptv_query") == {"ret": 1}
    wait_for(lambda: "iptv config is same, no need to set" in mesh.log("re1"), what="the repeated notice")
    assert calls(mesh, "re1", "port_service") == [["restart", "iptv"]]
    r = mesh.ubus("cap", "call", OBJECT, "iptv_query", "{}")
    assert r.returncode == 256 - 3, r.stderr  # an RE's method: not found on the CAP

    # A restarted RE is told again once its connection is announced.
    re1 = mesh.node("re1")
    offset = len(mesh.log("re1"))
    mesh.run("restart", "re1")
    wait_for(lambda: "enable:1, vlan:85" in mesh.log("re1")[offset:], what="the notice after the restart")
    assert f"mqtt_re_conn_callback mac={re1['mac']} state iptv" in mesh.log("cap")


def test_reload_tells_every_re_of_the_topology(mesh):
    wait_for(lambda: port_service(mesh, "re1") == IPTV_ON_85, what="re1's IPTV on with VLAN 85")
    wait_for(lambda: len(call(mesh, "cap", "child_list")["childMeshInfos"]) == 2, what="both REs in the topology")
    restarts = len(calls(mesh, "re1", "port_service"))
    assert run_on(mesh, "cap", "uci", "set", "port_service.iptv_2.vlan=86").returncode == 0
    assert run_on(mesh, "cap", "uci", "commit", "port_service").returncode == 0
    assert call(mesh, "cap", "iptv_reload") == {"ret": 0}
    wait_for(lambda: uci_get(mesh, "re1", "port_service.iptv.vlan") == "86", what="re1 on VLAN 86")
    assert uci_get(mesh, "re1", "port_service.iptv.enable") == "1"
    wait_for(lambda: len(calls(mesh, "re1", "port_service")) == restarts + 1, what="one more restart of re1")
    wait_for(lambda: uci_get(mesh, "re2", "port_service.iptv.vlan") == "86", what="re2 told")
    assert uci_get(mesh, "re2", "port_service.iptv.enable") == "0"


def test_binding_reaches_every_unbound_re(mesh):
    re1, re2 = mesh.node("re1"), mesh.node("re2")
    # While unbound, re1 (started with -b) reports every 1.5 s, re2 every 10 s.
    seen1, seen2 = len(descriptions(mesh, re1["ip"])), len(descriptions(mesh, re2["ip"]))
    wait_for(lambda: len(descriptions(mesh, re1["ip"])) >= seen1 + 4, timeout_s=DESCRIPTION_PERIOD_S,
             what="re1's fast descriptions")
    assert len(descriptions(mesh, re2["ip"])) <= seen2 + 1

    # re2 is bound already, under the record the CAP's binding will have.
    record = int(uci_get(mesh, "cap", "bind.info.record")) + 1
    for key, value in (("status", 1), ("record", record)):
        assert run_on(mesh, "re2", "uci", "set", f"bind.info.{key}={value}").returncode == 0
    assert run_on(mesh, "re2", "uci", "commit", "bind").returncode == 0
    wait_for(lambda: any(d.get("bind_status") == 1 for d in descriptions(mesh, re2["ip"])),
             timeout_s=DESCRIPTION_PERIOD_S + 10, what="re2 reporting itself bound")

    assert call(mesh, "cap", "bind") == {"status": 1, "record": record}
    expected = ["bind_remote", "VN-SIM-1", "SIM" + re1["mac"].replace(":", "").upper(), "1.0.0-sim", re1["ip"],
                str(record), "sim"]
    wait_for(lambda: expected in calls(mesh, "cap", "bind_client.sh"), timeout_s=BIND_PASS_S + 10,
             what="bind_remote for re1")
    wait_for(lambda: "bind_loop stop!" in mesh.log("re1"), what="re1's fast descriptions to stop")
    wait_for(lambda: uci_get(mesh, "re1", "bind.info.status") == "1", what="re1 bound")
    assert uci_get(mesh, "re1", "bind.info.record") == str(record)
    assert all(c[4] != re2["ip"] for c in calls(mesh, "cap", "bind_client.sh"))


def test_onboarding_documents_are_collected_one_line_per_re(mesh):
    assert call(mesh, "cap", "mesh_eno", '{"action":"status"}') == {"ret": -1}
    assert call(mesh, "cap", "mesh_eno") == {"ret": -1}

    document = {"mac": mesh.node("re2")["mac"], "radios": [{"band": "5g"}, {"band": "2g"}]}
    eno = mesh.root("re2") / "sim" / "eno"
    eno.mkdir(parents=True, exist_ok=True)
    (eno / "re_info.json").write_text(json.dumps(document, indent=2) + "\n")  # over several lines
    delay = mesh.root("re1") / "sim" / "eno"
    delay.mkdir(parents=True, exist_ok=True)
    (delay / "delay").write_text("1\n")  # re1's document is ready only after its action has ended

    collection = mesh.root("cap") / "tmp" / "eno_re_info.log"
    assert call(mesh, "cap", "mesh_eno", '{"action":"re_info"}') == {"ret": 1}
    wait_for(lambda: collection.exists() and len(collection.read_text().splitlines()) == 2,
             what="a document from each RE")
    docs = [json.loads(line) for line in collection.read_text().splitlines()]
    assert document in docs
    assert {"mac": mesh.node("re1")["mac"], "model": "VN-SIM", "eno": 1} in docs

    assert call(mesh, "cap", "mesh_eno", '{"action":"radar_opt"}') == {"ret": 1}
    for re_node in ("re1", "re2"):
        wait_for(lambda: ["radar_opt"] in calls(mesh, re_node, "eno_action.sh"), what=f"radar_opt on {re_node}")


@pytest.mark.parametrize("args, message", [
    (["--iptv", "lan1:4095"], "VLAN must be 0..4094"),
    (["--iptv", "wan:85"], "expected a LAN port lanN"),
    (["--port", "re3=lan1"], "no RE named 're3'"),
    (["--port", "re1=eth0"], "expected a LAN port lanN"),
    (["--uplink", "re1=wireless:cap", "--port", "re1=lan1"], "only an RE wired to the CAP"),
    (["--bind-loop", "re9"], "no node named 're9'"),
])
def test_launcher_refuses_bad_service_options(tmp_path, args, message):
    r = Mesh(tmp_path / "refused").run("up", "--res", "2", *args, check=False)
    assert r.returncode == 1 and message in r.stderr, r.stderr
    assert not (tmp_path / "refused" / "mesh.json").exists()
