"""The mesh topology map as users see it: the CAP's tree, hop counts and
child list over the bus, every node's roaming daemon holding every BSS of
the mesh, an RE that goes away, a re-wired RE, and tables that do not fit."""

import json

import pytest

from conftest import PERIOD_DIVISOR, connect_member, member_client, module_mesh, run_on, wait_for

pytestmark = pytest.mark.inputs


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """cap > re1 (wired) > re2 (wireless) > re3 (wired), one mesh for the module,
    with short periods for the offline check."""
    yield from module_mesh(tmp_path_factory, "topology", "--res", "3", "--uplink", "re2=wireless:re1",
                           "--uplink", "re3=wired:re2", "--log-level", "7", "--period-divisor", str(PERIOD_DIVISOR))


def call(mesh, node, method):
    r = mesh.ubus(node, "call", "vn_info_sync_mqtt", method)
    assert r.returncode == 0, f"{node} {method}: {r.stderr}"
    return json.loads(r.stdout)


def nested(dump):
    """topo_dump as {mac: (link_type, {child mac: ...})}."""
    return {t["hw"]: (t["link_type"], nested({c["hw"]: c for c in t.get("child", [])})) for t in dump.values()}


def mac(mesh, node):
    return mesh.node(node)["mac"]


def node_bssids(mesh, node):
    facts = dict(line.split("=", 1) for line in (mesh.root(node) / "sim" / "hw" / "topo").read_text().splitlines())
    return {facts["bssid_2g"], facts["bssid_5g"]}


def roam_bssids(mesh, node):
    path = mesh.root(node) / "sim" / "objects" / "orvane-roam" / "neighbor.json"
    if not path.exists():
        return set()
    return {e["bssid"] for e in json.loads(path.read_text())["neighbor"]}


def calculations(mesh):
    return mesh.log("cap").count("valid_re_count")


def change_script_runs(mesh):
    path = mesh.root("cap") / "sim" / "calls" / "topo_change.sh"
    return len(path.read_text().splitlines()) if path.exists() else 0


def re_count(mesh):
    path = mesh.root("cap") / "tmp" / "log" / "re_count"
    return path.read_bytes().rstrip(b"\0").decode() if path.exists() else None


def expected_tree(mesh, re2_link="wireless"):
    re3 = {mac(mesh, "re3"): ("wired", {})}
    return {mac(mesh, "re1"): ("wired", {mac(mesh, "re2"): (re2_link, re3)})}


def test_the_cap_knows_the_tree_and_every_node_every_bss(tree):
    wait_for(lambda: call(tree, "cap", "hop_info") == {"local": 0, "max": 3}, 40, "the CAP's hop_info")
    assert nested(call(tree, "cap", "topo_dump")) == expected_tree(tree)
    for depth, node in enumerate(("re1", "re2", "re3"), start=1):
        wait_for(lambda: call(tree, node, "hop_info") == {"local": depth, "max": 3}, 20, f"{node}'s hop_info")
    every = set().union(*(node_bssids(tree, n) for n in ("cap", "re1", "re2", "re3")))
    for node in ("cap", "re1", "re2", "re3"):
        wait_for(lambda: roam_bssids(tree, node) == every, 20, f"{node}'s roaming daemon list")
    wait_for(lambda: change_script_runs(tree) == calculations(tree) > 0, 10, "one change script run per calculation")
    children = call(tree, "cap", "child_list")["childMeshInfos"]
    assert [c["lan_mac"] for c in children] == [mac(tree, n) for n in ("re1", "re2", "re3")]
    assert [c["upnode"] for c in children] == [mac(tree, n) for n in ("cap", "re1", "re2")]
    assert all(c["status"] == "online" for c in children)
    out = tree.run("status").stdout
    assert [line.split()[7] for line in out.splitlines()[1:5]] == ["0", "1", "2", "3"]


def test_a_rewired_re_moves_in_the_tree(tree):
    wait_for(lambda: call(tree, "cap", "hop_info")["max"] == 3, 40, "the first tree")
    tree.run("uplink", "re2", "wired:cap")
    assert call(tree, "cap", "topo_changed") == {"ret": 1}
    moved = {mac(tree, "re1"): ("wired", {}), mac(tree, "re2"): ("wired", {mac(tree, "re3"): ("wired", {})})}
    wait_for(lambda: nested(call(tree, "cap", "topo_dump")) == moved, 20, "re2 under the CAP")
    tree.run("uplink", "re2", "wireless:re1")
    assert call(tree, "cap", "topo_changed") == {"ret": 1}
    wait_for(lambda: nested(call(tree, "cap", "topo_dump")) == expected_tree(tree), 20, "re2 back under re1")
    printed = tree.run("topo").stdout.splitlines()
    assert printed[0].startswith("cap ")
    assert [line.split()[1] for line in printed[1:]] == ["re1", "re2", "re3"]
    assert "wireless  wireless hops 1  depth 2" in printed[2]
    svg = tree.dir / "tree.svg"
    tree.run("topo", "--svg", str(svg))
    drawing = svg.read_text()
    assert drawing.lstrip().startswith("<?xml") and "<svg" in drawing
    assert all(f">{n}<" in drawing for n in ("cap", "re1", "re2", "re3"))


def find(dump, hw):
    for t in dump.values() if isinstance(dump, dict) else dump:
        if t["hw"] == hw:
            return t
        found = find(t.get("child", []), hw)
        if found:
            return found
    return None


def test_a_node_of_the_old_scheme_is_described_by_the_traffic_daemon(tree):
    wait_for(lambda: call(tree, "cap", "hop_info")["max"] == 3, 40, "the first tree")
    own = run_on(tree, "re3", "collect_topo_info.sh").stdout
    override = tree.root("re3") / "sim" / "topo_override"
    override.write_text(own.replace('"supp_new_topo":1', '"supp_new_topo":0'))
    answers = tree.root("cap") / "sim" / "objects" / "trafficd" / "hw.d"
    answers.mkdir(exist_ok=True)
    (answers / f"{mac(tree, 're3')}.json").write_text(
        json.dumps({"router_name": "old-re3", "verson": "0.9", "description": "from trafficd", "x": 1}))
    try:
        assert call(tree, "cap", "topo_changed") == {"ret": 1}
        wait_for(lambda: (find(call(tree, "cap", "topo_dump"), mac(tree, "re3")) or {}).get("router_name") == "old-re3",
                 20, "re3 described by trafficd")
        node = find(call(tree, "cap", "topo_dump"), mac(tree, "re3"))
        assert node["verson"] == "0.9" and node["description"] == "from trafficd" and "x" not in node
        assert find(call(tree, "cap", "topo_dump"), mac(tree, "re2"))["router_name"] == "re2"
    finally:
        override.unlink()
        assert call(tree, "cap", "topo_changed") == {"ret": 1}


def test_an_re_with_an_unusable_text_does_not_answer(tree):
    wait_for(lambda: call(tree, "cap", "hop_info")["max"] == 3, 40, "the first tree")
    override = tree.root("re1") / "sim" / "topo_override"
    long_text = '{"lan_mac":"02:56:4e:02:00:01","router_name":"' + "n" * 9000 + '"}'
    try:
        for text, what in (("not json", "not JSON"), ('{"link_type":"wired"}', "no lan_mac"),
                           (long_text, "longer than 8192 bytes")):
            override.write_text(text)
            seen = tree.log("re1").count("jsonbuf = ")
            assert call(tree, "cap", "topo_changed") == {"ret": 1}
            wait_for(lambda: tree.log("re1").count("jsonbuf = ") > seen, 20, f"re1 refusing a text {what}")
            assert "local" in call(tree, "re1", "hop_info")
    finally:
        override.unlink()
        assert call(tree, "cap", "topo_changed") == {"ret": 1}
    wait_for(lambda: call(tree, "re1", "hop_info") == {"local": 1, "max": 3}, 40, "re1 back in step")


def test_a_table_too_long_is_cut_and_the_re_keeps_serving(tree):
    wait_for(lambda: call(tree, "re1", "hop_info")["local"] == 1, 40, "re1 placed")
    entry = {"ssid": "x", "channel": 36, "nss": 2, "chanwidth": "80", "phymode": "ax", "hop": 1, "real_hop": 1}
    neighbor = [dict(entry, bssid=f"02:77:00:00:{i // 256:02x}:{i % 256:02x}") for i in range(150)]
    envelope = {"method": "topo_sync_request", "payload": {"topo_version": 5, "neighbor": neighbor}}
    client = member_client(tree, client_id="long-table")
    accepted = []
    client.on_connect = lambda c, u, f, rc, p=None: accepted.append(rc)
    # Only the CAP's address may publish to the REs.
    connect_member(tree, client, address=tree.node("cap")["ip"])
    client.loop_start()
    try:
        wait_for(lambda: accepted, 10, "the broker's answer")
        client.publish("RE/ALL", json.dumps(envelope)).wait_for_publish(5)
        for node in ("re1", "re2", "re3"):
            wait_for(lambda: "topology table full" in tree.log(node), 10, f"{node} cutting the table")
            assert "local bssid is not include in neighbor info" in tree.log(node)
            assert "local" in call(tree, node, "hop_info")
    finally:
        client.loop_stop()
        client.disconnect()
    # The REs report version 0, so the CAP collects again and they accept.
    for depth, node in enumerate(("re1", "re2", "re3"), start=1):
        wait_for(lambda: call(tree, node, "hop_info") == {"local": depth, "max": 3}, 40, f"{node} back in step")


def test_a_stopped_re_goes_offline_and_the_rest_stays(tree):
    wait_for(lambda: re_count(tree) == "3", 40, "re_count 3")
    tree.run("stop", "re3")
    # Silent for more than 60 s, seen at the next check of every 30 s (each
    # divided by the mesh's period divisor).
    wait_for(lambda: "offline!" in tree.log("cap"), 100 / PERIOD_DIVISOR + 10, "re3 offline")
    assert f"{tree.node('re3')['ip']} offline!" in tree.log("cap")
    wait_for(lambda: re_count(tree) == "2", 5, "re_count 2")
    kept = set().union(*(node_bssids(tree, n) for n in ("cap", "re1", "re2")))
    wait_for(lambda: roam_bssids(tree, "cap") == kept, 20, "the CAP's roaming list without re3")
    children = call(tree, "cap", "child_list")["childMeshInfos"]
    assert [c["lan_mac"] for c in children] == [mac(tree, "re1"), mac(tree, "re2")]
    assert call(tree, "cap", "hop_info") == {"local": 0, "max": 2}
