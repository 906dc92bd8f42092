"""Radio management end to end: station roaming between the nodes, channel
utilisation on the CAP, the channel pushes and the 2.4 GHz channel spread."""

import json
import time

import pytest

from conftest import PERIOD_DIVISOR, connect_member, member_client, module_mesh, run_on, stays_quiet, uci_get, wait_for

STA = "02:aa:bb:00:11:22"


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    """A CAP and two REs shared by the tests that do not disturb each other
    (the channel test waits for rounds of descriptions)."""
    yield from module_mesh(tmp_path_factory, "radio", "--res", "2", "--log-level", "7",
                           "--period-divisor", str(PERIOD_DIVISOR))


def stations(mesh, node, ifname="wl0"):
    path = mesh.root(node) / "sim" / "hw" / "stations" / ifname
    return path.read_text().split() if path.exists() else []


def set_stations(mesh, node, macs, ifname="wl0"):
    path = mesh.root(node) / "sim" / "hw" / "stations" / ifname
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(m + "\n" for m in macs))


def call(mesh, node, method, args=None):
    r = mesh.ubus(node, "call", "vn_info_sync_mqtt", method, json.dumps(args or {}))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout) if r.stdout.strip() else None


def test_a_station_that_roams_is_removed_from_the_other_nodes_only(mesh):
    for node in ("cap", "re1", "re2"):
        set_stations(mesh, node, [STA])
    assert call(mesh, "re1", "assoc_notice", {"mac": STA}) == {"success": 1}
    wait_for(lambda: STA not in stations(mesh, "re2"), 15, "re2 to remove the station")
    wait_for(lambda: STA not in stations(mesh, "cap"), 15, "the CAP to remove the station")
    assert STA in stations(mesh, "re1")
    assert "Invalid MAC format" not in mesh.log("re2")

    # Without colons it still reaches the others in the form they read.
    set_stations(mesh, "re2", [STA])
    assert call(mesh, "re1", "assoc_notice", {"mac": STA.replace(":", "")}) == {"success": 1}
    wait_for(lambda: STA not in stations(mesh, "re2"), 15, "re2 to remove the station")

    # A form the method refuses is answered but not sent.
    assert call(mesh, "re1", "assoc_notice", {"mac": STA.replace(":", "-")}) == {"success": 1}
    assert call(mesh, "re1", "assoc_notice", {}) == {"success": 0}
    wait_for(lambda: "invalid mac format" in mesh.log("re1"), 10, "the refusal")


def test_a_stale_notice_removes_nothing(mesh):
    set_stations(mesh, "re2", [STA])
    client = member_client(mesh, client_id="stale-notice")
    # The broker takes a notice only from the address it names as its sender.
    connect_member(mesh, client, address=mesh.node("re1")["ip"])
    client.loop_start()
    try:
        notice = {"method": "assoc_notice", "payload": STA, "sender_ip": mesh.node("re1")["ip"],
                  "timestamp": int(time.time()) - 10}
        skipped = mesh.log("re2").count("skip kickout")
        client.publish("RE/ALL", json.dumps(notice), qos=0)
        wait_for(lambda: mesh.log("re2").count("skip kickout") > skipped, 15, "re2 to skip the notice")
    finally:
        client.loop_stop()
        client.disconnect()
    assert STA in stations(mesh, "re2")


def described(mesh, ip):
    """Whether the CAP has logged a description from ip (its payload is a text)."""
    return '\\"ip\\":\\"%s\\"' % ip in mesh.log("cap")


def update_chutil(mesh, ip, c2, c5, c5h):
    call(mesh, "cap", "update_chutil", {"ip": ip, "chutil_2g": c2, "chutil_5g": c5, "chutil_5gh": c5h})


def test_update_chutil_is_kept_for_known_res_only(mesh):
    re1 = mesh.node("re1")["ip"]
    wait_for(lambda: described(mesh, re1), 30, "re1's first description")
    update_chutil(mesh, re1, "30", "300", "5")
    update_chutil(mesh, "10.250.250.250", "1", "1", "1")
    # The log reaches its file after the call's reply: wait for each line.
    for line in (f"vn_handle_update_chutil find entry: ip = {re1}", "vn_handle_update_chutil index error!!!"):
        wait_for(lambda: line in mesh.log("cap"), 10, line)
    reply = call(mesh, "cap", "child_chutil")
    assert isinstance(reply["childMeshChutil"], list)
    for row in reply["childMeshChutil"]:
        assert row["ip"] != "10.250.250.250"


def test_child_chutil_lists_each_re_of_the_topology(mesh):
    re1, re2 = mesh.node("re1")["ip"], mesh.node("re2")["ip"]

    def rows():
        return {r["ip"]: r for r in call(mesh, "cap", "child_chutil")["childMeshChutil"]}

    # The figures are kept in the RE's entry, which its first description makes.
    wait_for(lambda: set(rows()) == {re1, re2}, 60, "both REs in the topology")
    update_chutil(mesh, re1, "30", "300", "5")
    row = rows()[re1]
    assert (row["chutil_2g"], row["chutil_5g"], row["chutil_5gh"]) == (30, 255, 5)
    assert row["lanmac"].lower() == mesh.node("re1")["mac"]


def channel_calls(mesh, node, command):
    path = mesh.root(node) / "sim" / "calls" / "vnwhc_channel.sh"
    lines = path.read_text().splitlines() if path.exists() else []
    return [line for line in lines if line.startswith(f"'{command}'")]


def test_every_re_follows_the_caps_new_5ghz_channel(mesh):
    assert run_on(mesh, "cap", "vnwhc_channel.sh", "set_chan_5g", "44").returncode == 0
    for re in ("re1", "re2"):
        wait_for(lambda: uci_get(mesh, re, "wireless.radio1.channel") == "44", 40, f"{re} on 44")
        assert "'set_chan_5g' '44' 'dual'" in channel_calls(mesh, re, "set_chan_5g")
    assert uci_get(mesh, "cap", "wireless.radio1.channel") == "44"
    # Once the REs report 44 nothing more is pushed.
    assert stays_quiet(mesh, lambda: mesh.log("cap").count('"chan_5g":44}'), 2)


def set_2g(mesh, node, channel):
    assert run_on(mesh, node, "vnwhc_channel.sh", "set_chan_2g", str(channel)).returncode == 0


def write_chan_util(mesh, node, lines):
    path = mesh.root(node) / "sim" / "hw" / "chan_util" / "if2G"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(f"{c},{a},{b},\n" for c, a, b in lines))


@pytest.fixture
def adjusting_mesh(mesh_factory):
    """The CAP on channel 1, both REs on 6, the adjustment on; the REs hear
    each other and the CAP on their current channels. The rounds follow the
    descriptions: short periods."""
    m = mesh_factory("--res", "2", "--log-level", "7", "--ch2g-adj", "--period-divisor", str(PERIOD_DIVISOR),
                     name="adjust")
    set_2g(m, "cap", 1)
    for re in ("re1", "re2"):
        set_2g(m, re, 6)
        write_chan_util(m, re, [(1, 100, 50), (6, 100, 20), (11, 100, 30)])
    m.run("air")
    return m


def channels_2g(mesh):
    return sorted(int(uci_get(mesh, n, "wireless.radio0.channel")) for n in ("cap", "re1", "re2"))


def scan_requests(mesh, ip):
    return mesh.log("cap").count(f"request ip[{ip}] scan neighbor")


def test_the_res_are_spread_over_channels_one_six_and_eleven(adjusting_mesh):
    m = adjusting_mesh
    wait_for(lambda: channels_2g(m) == [1, 6, 11], 90, "the nodes on 1, 6 and 11")
    m.run("air")
    assert stays_quiet(m, lambda: m.log("cap").count("set calc_ch_2g="), 2)
    for re in ("re1", "re2"):
        assert scan_requests(m, m.node(re)["ip"]) == 1
    assert channels_2g(m) == [1, 6, 11]


def test_switching_the_adjustment_off_and_on_starts_a_new_round(adjusting_mesh):
    m = adjusting_mesh
    re1 = m.node("re1")["ip"]
    wait_for(lambda: scan_requests(m, re1) >= 1, 60, "a first scan request")
    assert call(m, "cap", "set_ch_adj", {"enable": "0"}) == {"success": 1}
    syncs = m.log("cap").count('"method":"channel_sync"')
    requests = scan_requests(m, re1)
    assert stays_quiet(m, lambda: m.log("cap").count('"method":"channel_sync"') - syncs
                       + scan_requests(m, re1) - requests, 2)
    assert call(m, "cap", "set_ch_adj", {"enable": "1"}) == {"success": 1}
    wait_for(lambda: scan_requests(m, re1) > requests, 40, "a new scan request")
    assert call(m, "cap", "set_ch_adj", {}) == {"success": 0}


def test_an_re_asked_for_a_scan_reports_the_mesh_nodes_it_hears(mesh):
    cap_ssid = uci_get(mesh, "cap", "wireless.wl1.ssid")
    wait_for(lambda: all(uci_get(mesh, re, "wireless.wl1.ssid") == cap_ssid for re in ("re1", "re2")), 60,
             "the REs on the CAP's SSID")
    assert run_on(mesh, "re1", "mesh_connect.sh", "ap_pruduct_wifi", "get_ssid").stdout == cap_ssid + "\n"
    write_chan_util(mesh, "re1", [(1, 200, 50), (6, 100, 100), (11, 0, 5)])
    mesh.run("air")
    hears = (mesh.root("re1") / "sim" / "hw" / "scan" / "wl1").read_text()
    assert len(hears.splitlines()) == 2 and f" {cap_ssid} " in hears

    re1 = mesh.node("re1")["ip"]
    client = member_client(mesh, client_id="scan-request")
    # Only the CAP's address may publish to an RE.
    connect_member(mesh, client, address=mesh.node("cap")["ip"])
    client.loop_start()
    try:
        client.publish(f"RE/{re1}", json.dumps({"method": "cap_neighbor_req", "payload": {"version": 0}}), qos=0)
        wait_for(lambda: '"method":"scan_info_list"' in mesh.log("cap"), 20, "the scan report")
    finally:
        client.loop_stop()
        client.disconnect()
    report = next(json.loads(line[line.index("{"):]) for line in mesh.log("re1").splitlines()
                  if '"method":"scan_info_list"' in line)["payload"]
    assert report["ip"] == re1
    assert (report["ch1_util"], report["ch6_util"], report["ch11_util"]) == (25, 100, 0)
    bssids = sorted(n["mac"] for n in report["neighborinfo"])
    assert bssids == sorted(air_bssid(mesh, n) for n in ("cap", "re2"))
    assert report["neighborCnt"] == 2


def air_bssid(mesh, node):
    return (mesh.root(node) / "sim" / "hw" / "wl1.mac").read_text().split()[0].upper()


def test_set_ch_adj_answers_whether_enable_was_given(mesh):
    assert call(mesh, "cap", "set_ch_adj", {"enable": "0"}) == {"success": 1}
    assert call(mesh, "cap", "set_ch_adj", {}) == {"success": 0}
    log = mesh.log("cap")
    assert "ch2g_adj_en=0" in log and "format error" in log
    assert mesh.ubus("re1", "call", "vn_info_sync_mqtt", "set_ch_adj", '{"enable":"1"}').returncode != 0
