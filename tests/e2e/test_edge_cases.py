"""Edges of the protocol as users meet them, one mesh per case so that the
cases run side by side: meshes that cannot place every RE (a full table of
tri-band nodes, a loop of two, a 33rd RE) collect their topology at most once
in six description periods once settled; a 32-character SSID in an active scan; an IPTV VLAN
the port service cannot take; a member naming another node's LAN MAC in its
topology answer; task files at the edge of what an RE takes; a file set over
the mirror's bound."""

import json
import shlex
import threading
import time

import pytest

from conftest import (PERIOD_DIVISOR, connect_member, description_period_s, member_address, member_client,
                      more_descriptions, run_on, uci_get, wait_for)

OBJECT = "vn_info_sync_mqtt"
# The cases that wait for rounds of descriptions run their meshes' periods
# PERIOD_DIVISOR times as fast.
FAST = ("--period-divisor", str(PERIOD_DIVISOR))
SETTLED_DESCRIPTIONS = 6


def call(mesh, node, method, args=None):
    r = mesh.ubus(node, "call", OBJECT, method, json.dumps(args or {}))
    assert r.returncode == 0, f"{node} {method}: {r.stderr}"
    return json.loads(r.stdout) if r.stdout.strip() else {}


def calls(mesh, node, tool):
    path = mesh.root(node) / "sim" / "calls" / tool
    return [shlex.split(line) for line in path.read_text().splitlines()] if path.exists() else []


def collections(mesh, node="re1"):
    """Collection cycles as one RE sees them: its runs of the script."""
    return len(calls(mesh, node, "collect_topo_info.sh"))


def wait_collections_quiet(mesh, quiet_s=15, timeout_s=90):
    """Settled: no collection for longer than a description period. A mesh
    that re-collects on every description never gets there; a loaded machine
    may still be finishing the cycle that placed the nodes."""
    deadline = time.monotonic() + timeout_s
    last, since = collections(mesh), time.monotonic()
    while time.monotonic() - since < quiet_s:
        assert time.monotonic() < deadline, f"collections still running after {timeout_s} s"
        time.sleep(0.5)
        now = collections(mesh)
        if now != last:
            last, since = now, time.monotonic()


def assert_settled_collections_at_most_one(mesh, n_res):
    more_descriptions(mesh, 1, n_res)
    wait_collections_quiet(mesh)
    before = collections(mesh)
    time.sleep(SETTLED_DESCRIPTIONS * description_period_s(mesh))
    assert collections(mesh) - before <= 1, mesh.log("cap")[-4000:]


def child_macs(mesh):
    return [c["lan_mac"] for c in call(mesh, "cap", "child_list")["childMeshInfos"]]


class FakeRe:
    """A member that speaks as an RE of another make would: it describes
    itself once a description period from its own address and answers each collection with
    a text of one wired uplink to the CAP (no band group of its own). Its
    LAN MAC is announced on connecting unless told otherwise."""

    def __init__(self, mesh, n, mesh_version=1, topo_version=0, lan_mac=None, announce=True):
        self.mesh, self.ip = mesh, member_address(mesh, n)
        self.mac = f"02:66:00:00:01:{n:02X}"
        self.lan_mac = lan_mac or self.mac
        self.mesh_version, self.topo_version = mesh_version, topo_version
        self.requests = 0
        self.connected = threading.Event()
        self.stop = threading.Event()
        self.client = member_client(mesh, client_id=f"fake-re-{n}", mac=self.mac)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        connect_member(mesh, self.client, self.ip)
        self.client.loop_start()
        assert self.connected.wait(10), "the broker refused the member"
        if announce:
            self.send({"method": "mqtt_conn_re", "payload": self.ip, "payload2": {"mac": self.mac}})
        self.thread = threading.Thread(target=self._describe, daemon=True)
        self.thread.start()

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        client.subscribe("RE/ALL")
        client.subscribe(f"RE/{self.ip}")
        self.connected.set()

    def _on_message(self, client, userdata, message):
        try:
            env = json.loads(message.payload)
        except ValueError:
            return
        if env.get("method") != "topo_info_request":
            return
        self.requests += 1
        payload = env["payload"]
        magic = (json.loads(payload) if isinstance(payload, str) else payload)["magic"]
        text = {"lan_mac": self.lan_mac, "link_type": "wired", "eth_link_rate": "1000",
                "backhaul_ap_bssid_5g": self.mac[:-2] + "05", "uplink_mac": self.mesh.node("cap")["mac"],
                "router_name": f"fake {self.ip}", "supp_new_topo": 1}
        self.send({"method": "topo_info_response",
                   "payload": {"ip": self.ip, "magic": magic, "topo_info": json.dumps(text)}})

    def send(self, envelope):
        # Compact, as the daemons write it (and as the CAP's log is counted).
        self.client.publish("CAP/" + self.mesh.node("cap")["ip"], json.dumps(envelope, separators=(",", ":")), qos=0)

    def _describe(self):
        while not self.stop.is_set():
            des = {"ip": self.ip, "mesh_version": self.mesh_version, "topo_version": self.topo_version,
                   "chan_2g": 6, "chan_5g": 36}
            self.send({"method": "description", "payload": json.dumps(des)})
            self.stop.wait(description_period_s(self.mesh))

    def close(self):
        self.stop.set()
        self.client.loop_stop()
        self.client.disconnect()


# Each case starts its own mesh with make(*up_args) and checks what users see.

def full_table_of_tri_band_nodes(make, fakes):
    """Thirteen nodes of eight BSSes each need 104 of the table's 99 entries:
    the REs that fit get the table, the last is left out and said so once,
    and its version 0 starts no new cycles."""
    # Production periods: a cycle over twelve REs on a loaded machine may take
    # longer than a shortened description period, which would start the next.
    mesh = make("--res", "12", "--log-level", "7")
    for name in ["cap"] + [f"re{i}" for i in range(1, 13)]:
        facts = mesh.root(name) / "sim" / "hw" / "topo"
        facts.write_text(facts.read_text().replace("bands=\n", "bands=5gh 6g mlo_2g mlo_5g mlo_5gh mlo_6g\n"))
    assert call(mesh, "cap", "topo_changed") == {"ret": 1}
    wait_for(lambda: "(table full)" in mesh.log("cap"), 60, "the CAP's table filling up")
    assert 0 < len(child_macs(mesh)) < 12
    roam = json.loads((mesh.root("cap") / "sim" / "objects" / "orvane-roam" / "neighbor.json").read_text())
    assert len(roam["neighbor"]) <= 99
    assert call(mesh, "cap", "hop_info")["max"] == 1
    wait_for(lambda: call(mesh, "re1", "hop_info") == {"local": 1, "max": 1}, 30, "re1 taking the table")
    assert_settled_collections_at_most_one(mesh, 12)
    assert mesh.log("cap").count("left out of the topology until it changes") == 1


def topo_text(mesh, node):
    r = run_on(mesh, node, "collect_topo_info.sh")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def loop_of_two(make, fakes):
    """re2 hangs below re1 and re1's own text names re2 as its parent (the
    launcher builds no loop, so re1's text says so itself)."""
    mesh = make("--res", "2", "--uplink", "re2=wireless:re1", "--log-level", "7", *FAST)
    text = dict(topo_text(mesh, "re1"), link_type="wireless", snr=40,
                uplink_mac=topo_text(mesh, "re2")["backhaul_ap_bssid_5g"])
    (mesh.root("re1") / "sim" / "topo_override").write_text(json.dumps(text))
    assert call(mesh, "cap", "topo_changed") == {"ret": 1}
    def both_left_out():
        return any("left out of the topology" in line and line.count("(no placed parent)") == 2
                   for line in mesh.log("cap").splitlines())
    # The first cycle may come before both REs are in the node table.
    wait_for(both_left_out, 60, "both REs of the loop left out")
    assert child_macs(mesh) == []
    assert_settled_collections_at_most_one(mesh, 2)


def thirty_third_re(make, fakes):
    """A real RE and 31 members of another make fill the node table; a 33rd
    that reports version 0 (as an RE without a table does) gets no slot and
    starts no cycles."""
    mesh = make("--res", "1", "--log-level", "7", *FAST)
    wait_for(lambda: call(mesh, "re1", "hop_info") == {"local": 1, "max": 1}, 40, "re1 in the tree")
    for n in range(1, 32):
        fakes.append(FakeRe(mesh, n))
    more_descriptions(mesh, 2, 32)
    assert call(mesh, "cap", "topo_changed") == {"ret": 1}
    wait_for(lambda: len(child_macs(mesh)) == 32, 30, "32 REs in the tree")
    last = FakeRe(mesh, 32, mesh_version=2)
    fakes.append(last)
    wait_for(lambda: f"{last.ip} has no slot in the node table" in mesh.log("cap"), 30, "the 33rd told")
    wait_for(lambda: call(mesh, "re1", "hop_info")["local"] == 1, 30, "re1 in step")
    assert_settled_collections_at_most_one(mesh, 33)
    assert last.ip not in [c["ip"] for c in call(mesh, "cap", "child_list")["childMeshInfos"]]
    assert mesh.log("cap").count(f"{last.ip} has no slot in the node table") == 1


def ssid_of_32_characters(make, fakes):
    # An "ac" CAP of mesh version 4 asks for active scans.
    mesh = make("--res", "1", "--mesh-version", "all=4", "--product", "cap=ac", "--log-level", "7")
    ssid = "abcdefghijklmnopqrstuvwxyz012345"
    mesh.run("candidate", "--mac", "02:CA:00:00:00:02", "--ssid", "VN-OLD-02", "--version", "2",
             "--heard-by", "re1:-60")
    (mesh.root("re1") / "sim" / "active_scan").write_text(
        f"mac=02:5C:00:00:00:20, ssid={ssid}, model=OLD, channel=36, rssi=-58, obssid=02:5C:00:00:00:21, version=2\n")
    assert call(mesh, "cap", "relist", {"action": "update"}) == {"ret": 1}
    dump = lambda: call(mesh, "cap", "relist", {"action": "dump"})["list"]
    wait_for(lambda: any(e["ssid"] == ssid for e in dump()), 20, "the scanned node in the list")
    [entry] = [e for e in dump() if e["ssid"] == ssid]
    assert (entry["mac"], entry["rssi"], entry["obssid"], entry["mesh_ver"]) == \
        ("02:5C:00:00:00:20", -58, "02:5C:00:00:00:21", 2)


def iptv_vlan_out_of_range(make, fakes):
    """A VLAN the port service cannot take switches IPTV off across the mesh
    and iptv_reload says so; a valid one switches it on again."""
    mesh = make("--res", "1", "--log-level", "7", "--iptv", "lan1:85")
    wait_for(lambda: uci_get(mesh, "re1", "port_service.iptv.enable") == "1", 30, "re1's IPTV on")
    # A reload tells the REs of the tree.
    wait_for(lambda: call(mesh, "re1", "hop_info")["local"] == 1, 40, "re1 in the tree")
    for vlan, ret, enable in (("abc", 2, "0"), ("86", 0, "1"), ("4095", 2, "0")):
        assert run_on(mesh, "cap", "uci", "set", f"port_service.iptv_2.vlan={vlan}").returncode == 0
        assert run_on(mesh, "cap", "uci", "commit", "port_service").returncode == 0
        assert call(mesh, "cap", "iptv_reload") == {"ret": ret}, vlan
        wait_for(lambda: uci_get(mesh, "re1", "port_service.iptv.enable") == enable, 20, f"re1 after vlan {vlan}")
        if ret:
            assert f"iptv vlan {vlan} is not 0..4094, iptv off" in mesh.log("cap")
        else:
            assert uci_get(mesh, "re1", "port_service.iptv.vlan") == vlan
    assert uci_get(mesh, "re1", "port_service.iptv.vlan") != "4095"


def forged_lan_mac(make, fakes):
    """A member that announced its own MAC and answers a collection naming
    re1's LAN MAC is refused, said once; the tree keeps one slot per MAC.
    An announcement without an address is ignored, and said at level 7."""
    mesh = make("--res", "2", "--log-level", "7")
    re1_mac = mesh.node("re1")["mac"]
    wait_for(lambda: sorted(child_macs(mesh)) == sorted([re1_mac, mesh.node("re2")["mac"]]), 40, "the tree")
    forger = FakeRe(mesh, 1, mesh_version=2, lan_mac=re1_mac)
    fakes.append(forger)
    wait_for(lambda: forger.requests >= 2, 40, "two collections answered by the forger")
    line = f"topology answer of {forger.ip} refused: LAN MAC {re1_mac}, it announced {forger.mac}"
    wait_for(lambda: line in mesh.log("cap"), 10, "the refusal")
    assert mesh.log("cap").count(line) == 1
    assert child_macs(mesh).count(re1_mac) == 1
    forger.send({"method": "mqtt_conn_re"})
    wait_for(lambda: "mqtt_conn_re without an address ignored" in mesh.log("cap"), 10, "the bare announcement")


def task_files_at_the_edge(make, fakes):
    """Files of 12,285 and 12,286 bytes (one base64 quantum apart) reach the
    RE whole; one larger than an RE takes is refused on the CAP, said once,
    and nothing is sent for it."""
    mesh = make("--res", "1", "--log-level", "7", *FAST)
    task = "etc/smartcontroller/SmartTask.sc"
    for size in (12285, 12286):
        content = bytes((i * 7 + size) % 251 for i in range(size))
        (mesh.root("cap") / task).write_bytes(content)
        assert call(mesh, "cap", "smart_changed") == {"ret": 0}
        wait_for(lambda: (mesh.root("re1") / task).exists() and (mesh.root("re1") / task).read_bytes() == content,
                 30, f"re1 taking the {size}-byte file")
    kept = (mesh.root("re1") / task).read_bytes()
    (mesh.root("cap") / task).write_bytes(b"x" * 16384)
    assert call(mesh, "cap", "smart_changed") == {"ret": 0}
    more_descriptions(mesh, 3, 1)
    assert mesh.log("cap").count("task file is over 16383 bytes, not sent") == 1
    assert (mesh.root("re1") / task).read_bytes() == kept


def file_set_over_the_bound(make, fakes):
    """A 70 KiB file is mirrored; a set over 1 MiB sends nothing, and the CAP
    says so once per set."""
    mesh = make("--res", "1", "--log-level", "7")
    folder = mesh.root("cap") / "tmp" / "mesh_sys_config"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "seventy").write_bytes(b"s" * 70 * 1024)
    assert call(mesh, "cap", "sync_config") == {"ret": 0}
    mirrored = mesh.root("re1") / "tmp" / "mesh_sys_config" / "seventy"
    wait_for(lambda: mirrored.exists() and mirrored.stat().st_size == 70 * 1024, 20, "the 70 KiB file mirrored")
    (folder / "big").write_bytes(b"b" * (1 << 20))
    line = "mesh_sys_config: the files pass 64 files or 1048576 bytes"
    for _ in range(3):
        call(mesh, "cap", "sync_config")
    wait_for(lambda: line in mesh.log("cap"), 10, "the CAP saying so")
    assert mesh.log("cap").count(line) == 1
    (folder / "big").write_bytes(b"c" * ((1 << 20) + 1))
    call(mesh, "cap", "sync_config")
    wait_for(lambda: mesh.log("cap").count(line) == 2, 10, "said again for a changed set")
    assert not (mesh.root("re1") / "tmp" / "mesh_sys_config" / "big").exists()


CASES = [full_table_of_tri_band_nodes, loop_of_two, thirty_third_re, ssid_of_32_characters,
         iptv_vlan_out_of_range, forged_lan_mac, task_files_at_the_edge, file_set_over_the_bound]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_edge_case(case, mesh_factory):
    fakes = []
    try:
        case(mesh_factory, fakes)
    finally:
        for fake in fakes:
            fake.close()
