"""Adding and removing nodes as the web interface sees them: the candidate
list (discovery answers merged by SSID, the active scan of an "ac" CAP, the
32-entry bound), a join followed through its statuses to success with the
node removed again on the CAP and every RE, a join that times out, and the
older generation's status file."""

import argparse
import json
import os
from re import fullmatch

import pytest

from conftest import launcher_module, member_client, module_mesh, run_on, wait_for

RES = ["re1", "re2"]


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    """One mesh for the scenarios that do not interfere: an "ac" CAP (it asks
    for active scans) and two REs, all of mesh version 4."""
    yield from module_mesh(tmp_path_factory, "membership", "--res", "2", "--mesh-version", "all=4",
                           "--product", "cap=ac", "--log-level", "7")


@pytest.fixture
def fast_check_mesh(mesh_factory, monkeypatch):
    """A CAP and one RE whose join check runs every 1.5 s and gives a join up
    after 8 s (the daemon's test seam; 30 s and 160 s in production)."""
    monkeypatch.setenv("VN_TEST_JOIN_TIME_DIVISOR", "20")
    m = mesh_factory("--res", "1", "--mesh-version", "all=4", "--log-level", "7", name="fast_check")
    monkeypatch.delenv("VN_TEST_JOIN_TIME_DIVISOR")
    return m


def call(mesh, node, method, args):
    r = mesh.ubus(node, "call", "vn_info_sync_mqtt", method, json.dumps(args))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout) if r.stdout.strip() else {}


def dump(mesh):
    return call(mesh, "cap", "relist", {"action": "dump"})["list"]


def discovery_dir(mesh, node):
    return mesh.root(node) / "sim" / "objects" / "orvane-discovery"


def no_candidates(mesh):
    for re in RES:
        for method in ("relist", "status"):
            (discovery_dir(mesh, re) / f"{method}.json").write_text("{}")
        (mesh.root(re) / "sim" / "active_scan").unlink(missing_ok=True)


def candidate(mesh, mac, ssid, version, heard_by):
    mesh.run("candidate", "--mac", mac, "--ssid", ssid, "--version", str(version), "--heard-by", heard_by)


def discovery_calls(mesh, node, method, mac):
    log = discovery_dir(mesh, node) / "calls.log"
    text = log.read_text() if log.exists() else ""
    return sum(1 for line in text.splitlines()
               if line.startswith(method + " ") and json.loads(line.split(" ", 1)[1]).get("mac") == mac)


def status_file(mesh, mac, folder="var"):
    path = mesh.root("cap") / folder / (mac.replace(":", "").upper() + "-status")
    return path.read_text() if path.exists() else None


def scan_line(i):
    return (f"mac=02:5C:00:00:00:{i:02X}, ssid=scanned-{i}, model=OLD, channel=36, rssi=-{50 + i}, "
            f"obssid=00:00:00:00:00:00, version=2\n")


def test_candidate_heard_by_two_res_is_one_entry_with_the_stronger_signal(mesh):
    no_candidates(mesh)
    candidate(mesh, "02:CA:00:00:00:01", "VN-NEW-01", 4, "re1:-70,re2:-50")
    assert call(mesh, "cap", "relist", {"action": "update"}) == {"ret": 1}
    wait_for(lambda: call(mesh, "cap", "relist", {"action": "scan_status"}) == {"scan_status": 0}, 10)
    wait_for(lambda: [e["rssi"] for e in dump(mesh)] == [-50], 15, "the stronger signal in one entry")
    [entry] = dump(mesh)
    assert entry["mac"] == "02:CA:00:00:00:01" and entry["ssid"] == "VN-NEW-01" and entry["mesh_ver"] == 4
    assert entry["ip"] in (mesh.node("re1")["ip"], mesh.node("re2")["ip"])


def test_older_candidate_makes_the_re_scan_and_every_scanned_node_reaches_the_list(mesh):
    no_candidates(mesh)
    candidate(mesh, "02:CA:00:00:00:02", "VN-OLD-02", 2, "re1:-60")
    (mesh.root("re1") / "sim" / "active_scan").write_text("".join(scan_line(i) for i in range(20)))
    scans = mesh.root("re1") / "sim" / "calls" / "mesh_connect.sh"
    scans_before = len(scans.read_text().splitlines()) if scans.exists() else 0
    assert call(mesh, "cap", "relist", {"action": "update"}) == {"ret": 1}
    wait_for(lambda: len(dump(mesh)) == 21, 20, "the discovery answer and 20 scanned nodes")
    wait_for(lambda: call(mesh, "cap", "relist", {"action": "scan_status"}) == {"scan_status": 0}, 15)
    ssids = {e["ssid"] for e in dump(mesh)}
    assert ssids == {"VN-OLD-02"} | {f"scanned-{i}" for i in range(20)}
    assert scans.read_text().splitlines()[scans_before:] == ["'meshd_scan'"]
    assert not (mesh.root("re2") / "sim" / "calls" / "mesh_connect.sh").exists()


def test_thirty_three_candidates_leave_thirty_two(mesh):
    no_candidates(mesh)
    for re, first in (("re1", 0), ("re2", 20)):
        items = [{"mac": f"02:CB:00:00:00:{i:02X}", "rssi": -60, "ssid": f"many-{i}", "model": "VN-NEW",
                  "mesh_ver": 4} for i in range(first, first + (20 if re == "re1" else 13))]
        (discovery_dir(mesh, re) / "relist.json").write_text(json.dumps({"relist": items}))
    assert call(mesh, "cap", "relist", {"action": "update"}) == {"ret": 1}
    wait_for(lambda: len(dump(mesh)) == 32, 15, "a full candidate list")
    assert len({e["ssid"] for e in dump(mesh)}) == 32


def test_join_followed_through_re_reports_to_success_then_removed_everywhere(mesh):
    mac = "02:CA:00:00:00:03"
    assert call(mesh, "cap", "add_node", {"mac": mac, "locate": "", "obssid": ""}) == {"ret": 1}
    assert status_file(mesh, mac) == "init"
    # On a router /var is /tmp: the same file.
    assert status_file(mesh, mac, "tmp") == "init"
    for re in RES:
        wait_for(lambda: discovery_calls(mesh, re, "add_node", mac) == 1, 10, f"add_node on {re}")
    log = (discovery_dir(mesh, "re1") / "calls.log").read_text()
    assert json.dumps({"mac": mac, "locate": "default", "obssid": "00:00:00:00:00:00"},
                      separators=(",", ":")) in log
    for status, name in ((2, "connected"), (3, "syncd"), (4, "success")):
        assert call(mesh, "re1", "re_status", {"mac": mac.lower(), "status": status}) == {"ret": -1}
        wait_for(lambda: status_file(mesh, mac) == name, 10, f"the CAP's file saying {name}")
    wait_for(lambda: discovery_calls(mesh, "cap", "del_node", mac.lower()) == 1, 10, "del_node on the CAP")
    for re in RES:
        wait_for(lambda: discovery_calls(mesh, re, "del_node", mac.lower()) == 1, 10, f"del_node on {re}")
    # The join has ended: a later report changes nothing.
    call(mesh, "cap", "re_status", {"mac": mac, "status": 2})
    assert status_file(mesh, mac) == "success"


def test_malformed_mac_gets_no_file(mesh):
    assert call(mesh, "cap", "add_node", {"mac": "../../etc/passwd", "locate": ""}) == {"ret": -1}
    assert call(mesh, "cap", "add_node", {"mac": "02:CA:00:00:00:0Z", "locate": ""}) == {"ret": -1}
    names = [p.name for p in (mesh.root("cap") / "tmp").glob("*-status")]
    assert all(fullmatch(r"[0-9A-F]{12}-status", name) for name in names), names
    assert not (mesh.root("cap") / "etc" / "passwd-status").exists()


def test_topology_answer_of_the_joining_re_ends_its_join(mesh):
    answer = json.loads(run_on(mesh, "re1", "collect_topo_info.sh").stdout)
    mac = answer["bssid_5g"]
    assert call(mesh, "cap", "add_node", {"mac": mac, "locate": "hall"}) == {"ret": 1}
    assert status_file(mesh, mac) == "init"
    call(mesh, "cap", "topo_changed", {})
    wait_for(lambda: status_file(mesh, mac) == "success", 30, "success from the topology answer")
    wait_for(lambda: discovery_calls(mesh, "cap", "del_node", mac) == 1, 10, "del_node on the CAP")
    for re in RES:
        wait_for(lambda: discovery_calls(mesh, re, "del_node", mac) == 1, 10, f"del_node on {re}")


def test_join_without_reports_times_out_and_a_refused_removal_is_retried(fast_check_mesh):
    mesh = fast_check_mesh
    syslog = mesh.root("cap") / "sim" / "syslog"
    mac = "02:CA:00:00:00:04"
    assert call(mesh, "cap", "add_node", {"mac": mac, "locate": "hall"}) == {"ret": 1}
    wait_for(lambda: status_file(mesh, mac) == "failed", 30, "the time-out")
    assert "local1.info mesh.re.conn.fail=CONNECT_FAILED:1" in syslog.read_text()
    wait_for(lambda: discovery_calls(mesh, "re1", "del_node", mac) == 1, 10, "del_node on the RE")
    assert discovery_calls(mesh, "cap", "del_node", mac) == 1

    refused = "02:CA:00:00:00:05"
    (mesh.root("cap") / "sim" / "fail" / "orvane-discovery.del_node").write_text("")
    assert call(mesh, "cap", "add_node", {"mac": refused, "locate": "hall"}) == {"ret": 1}
    wait_for(lambda: discovery_calls(mesh, "cap", "del_node", refused) >= 2, 30, "del_node tried again")
    # Still followed: a report still reaches its file.
    call(mesh, "cap", "re_status", {"mac": refused, "status": 2})
    assert status_file(mesh, refused) == "connected"
    assert discovery_calls(mesh, "re1", "del_node", refused) == 0
    os.unlink(mesh.root("cap") / "sim" / "fail" / "orvane-discovery.del_node")
    wait_for(lambda: discovery_calls(mesh, "re1", "del_node", refused) == 1, 30, "the removal at last")
    assert "mesh.re.conn.fail=SYNC_FAILED:1" in syslog.read_text()


def test_older_generation_status_from_trafficd_or_from_the_re(mesh):
    no_candidates(mesh)
    listed, asked = "02:CA:00:00:00:06", "02:CA:00:00:00:07"
    candidate(mesh, listed, "VN-OLD-06", 2, "re1:-60")
    candidate(mesh, asked, "VN-OLD-07", 3, "re2:-60")
    assert call(mesh, "cap", "relist", {"action": "update"}) == {"ret": 1}
    wait_for(lambda: {e["mac"] for e in dump(mesh)} >= {listed, asked}, 20, "both candidates")
    (mesh.root("cap") / "sim" / "objects" / "trafficd" / "hw.json").write_text(
        json.dumps({"hw": {listed.lower(): {"ip": "192.168.10.60"}}}))
    assert call(mesh, "cap", "mesh_v2_status", {"mac": listed}) == {"ret": 0}
    assert status_file(mesh, listed, "tmp") == "success\n"

    re = next(e["ip"] for e in dump(mesh) if e["mac"] == asked)
    holder = next(n["name"] for n in mesh.state["nodes"] if n["ip"] == re)
    (mesh.root(holder) / "tmp" / (asked.replace(":", "") + "-status")).write_text("joining\n")
    assert call(mesh, "cap", "mesh_v2_status", {"mac": asked}) == {"ret": 1}
    wait_for(lambda: status_file(mesh, asked, "tmp") == "joining\n", 10, "the RE's status on the CAP")

    client = member_client(mesh, client_id="forger")
    connected = []
    client.on_connect = lambda c, u, f, rc, p=None: connected.append(rc)
    client.connect(mesh.node("cap")["ip"], 8883)
    client.loop_start()
    try:
        wait_for(lambda: connected, 10, "the broker's answer")
        forged = {"method": "meshv2_status_reply", "payload": {"status": "owned", "file": "/tmp/../etc/x"}}
        client.publish(f"CAP/{mesh.node('cap')['ip']}", json.dumps(forged)).wait_for_publish(5)
        wait_for(lambda: "[relist_action]resm: parse param failed !" in mesh.log("cap"), 10, "the refusal")
    finally:
        client.loop_stop()
        client.disconnect()
    assert not (mesh.root("cap") / "etc" / "x").exists()


def test_launcher_gives_versions_and_makes_candidates(tmp_path):
    launcher = launcher_module()
    args = argparse.Namespace(res=2, uplink=None, product=["cap=ac"], mesh_version=["all=4", "re2=3"])
    nodes = launcher.plan_nodes(args, "127.1.2")
    assert [(n["mesh_version"], n["product"]) for n in nodes] == [(4, "ac"), (4, "ap"), (3, "ap")]

    root = tmp_path / "re1" / "root"
    for rssi in (-70, -60):  # heard again: the newer signal replaces the item
        launcher.candidates.add_candidate(root, "02:CA:00:00:00:09", "VN-OLD-09", 2, rssi)
    launcher.candidates.add_candidate(root, "02:CA:00:00:00:0A", "VN-NEW-0A", 4, -50, obssid="02:DD:00:00:00:01")
    objects = root / "sim" / "objects" / "orvane-discovery"
    for method in ("relist", "status"):
        items = json.loads((objects / f"{method}.json").read_text())["relist"]
        assert [(i["mac"], i["rssi"], i["mesh_ver"]) for i in items] == [
            ("02:CA:00:00:00:09", -60, 2), ("02:CA:00:00:00:0A", -50, 4)]
    # Only the older candidate is heard in the active scan.
    assert (root / "sim" / "active_scan").read_text().splitlines() == [(
        "mac=02:CA:00:00:00:09, ssid=VN-OLD-09, model=VN-NEW, channel=36, rssi=-60, "
        "obssid=00:00:00:00:00:00, version=2")]
    with pytest.raises(launcher.candidates.CandidateError):
        launcher.candidates.parse_heard_by("re3:-60", ["re1", "re2"])
