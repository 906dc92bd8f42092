"""A member with valid credentials sends what no node of the mesh sends:
retained settings, oversized messages, announcements of made-up addresses,
forged log lines, huge query answers. Each is refused, nothing changes on any
node, and the mesh still converges. Everything here is published as an RE may
publish (on "CAP" and "CAP/<gateway>"), or is refused before it reaches a
daemon."""

import json
import secrets
import subprocess
import threading

import pytest

from conftest import (connect_member, member_address, member_client, module_mesh, more_descriptions, node_env,
                      res_in_step, uci_get, untimed, wait_for)

pytestmark = pytest.mark.inputs

RES = ["re1", "re2"]
CONVERGE_S = 40


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    """One mesh for the module: every scenario leaves it as it was."""
    yield from module_mesh(tmp_path_factory, "hostile", "--res", "2", "--log-level", "7")


class Member:
    """A connected member client; publish() waits until the broker took it."""

    def __init__(self, mesh, client_id):
        self.client = member_client(mesh, client_id=client_id)
        self.connected = threading.Event()
        self.received = []
        self.client.on_connect = lambda c, u, f, rc, p=None: rc == 0 and self.connected.set()
        self.client.on_message = lambda c, u, m: self.received.append(m)
        # From an address of the mesh's block: the broker knows a member by it.
        connect_member(mesh, self.client)
        self.client.loop_start()
        assert self.connected.wait(10), "the broker refused valid credentials"

    def publish(self, topic, payload, retain=False):
        info = self.client.publish(topic, payload, qos=1, retain=retain)
        info.wait_for_publish(10)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def member(mesh):
    m = Member(mesh, "member-" + secrets.token_hex(3))
    yield m
    m.close()


def broker_refusals(mesh):
    return (mesh.dir / "broker" / "mosquitto.log").read_text(errors="replace").count("mqtt_auth: refused")


def arrives(predicate, timeout_s):
    """Whether predicate holds within timeout_s (polled; no failure)."""
    try:
        wait_for(predicate, timeout_s)
        return True
    except AssertionError:
        return False


def cap_topic(mesh):
    return "CAP/" + mesh.node("cap")["ip"]


def wifi(mesh, node):
    return uci_get(mesh, node, "wireless.wl0.ssid"), uci_get(mesh, node, "wireless.wl0.key")


def in_step(mesh):
    return res_in_step(mesh, RES)


def assert_still_converges(mesh):
    """A settings change on the CAP still reaches every RE."""
    ssid = "Hostile-After-" + secrets.token_hex(3)
    r = subprocess.run(["vn_wifi_apply", f"ssid_5g={ssid}"], env=node_env(mesh, "cap"), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    wait_for(lambda: all(uci_get(mesh, re, "wireless.wl0.ssid") == ssid for re in RES), CONVERGE_S,
             "the new settings on every RE")


def test_a_retained_setting_is_never_applied(mesh, member):
    """Left on the broker for an RE while it is down, fake settings reach it
    at its start as a retained message, which it ignores."""
    wait_for(lambda: in_step(mesh), CONVERGE_S, "the REs in step")
    before = wifi(mesh, "re1")
    topic = "RE/" + mesh.node("re1")["ip"]
    fake = {"ssid_2g": "Attacker", "pswd_2g": "Attacker-Pass-1", "ssid_5g": "Attacker", "pswd_5g": "Attacker-Pass-1"}
    mesh.run("stop", "re1")
    try:
        member.publish(topic, json.dumps({"method": "whc_sync", "payload": json.dumps(fake)}), retain=True)
        # A subscriber that arrives later sees whether the broker kept it.
        member.client.subscribe(topic, qos=1)
        kept = arrives(lambda: any(m.retain for m in member.received), 5)
        mesh.run("restart", "re1")
        if kept:
            wait_for(lambda: f"retained message on {topic} ignored" in mesh.log("re1"), 20, "the RE's refusal")
        more_descriptions(mesh, 1, len(RES))
        assert wifi(mesh, "re1") == before, "re1 took the retained settings"
    finally:
        member.publish(topic, b"", retain=True)  # clears what the broker kept
    assert_still_converges(mesh)


def test_an_oversized_message_is_refused_unread(mesh, member):
    log_before = len(mesh.log("cap"))
    huge = json.dumps({"method": "re_log", "payload": "re.big info " + "x" * (3 << 20)})
    member.publish(cap_topic(mesh), huge)
    member.publish("CAP", json.dumps({"method": "re_log", "payload": "re.marker info after the big one"}))
    syslog = mesh.root("cap") / "sim" / "syslog"
    wait_for(lambda: syslog.exists() and "after the big one" in syslog.read_text(), 20, "the message after it")
    assert "x" * 5000 not in syslog.read_text()
    assert len(mesh.log("cap")) - log_before < 1 << 20, "the message reached the log whole"
    assert_still_converges(mesh)


def test_announcements_of_made_up_addresses_send_nothing(mesh, member):
    # The broker lets a member announce only its own address.
    refused = broker_refusals(mesh)
    outside = [f"10.{i}.0.1" for i in range(20)] + ["re1", "1.2.3.4.5", "", "../x"]
    for addr in outside:
        member.publish("CAP", json.dumps({"method": "mqtt_conn_re", "payload": addr}))
    # (The broker logs at most 20 refusals a second.)
    wait_for(lambda: broker_refusals(mesh) > refused, 20, "the broker's refusals")
    # Its own address announced over and over gets the file set once.
    own = member_address(mesh)
    for _ in range(20):
        member.publish("CAP", json.dumps({"method": "mqtt_conn_re", "payload": own}))
    wait_for(lambda: mesh.log("cap").count(f"mqtt_conn_re: {own} answered just now") >= 15, 20,
             "the repeated announcements answered at most once")
    assert "is no RE address of this LAN" not in mesh.log("cap"), "a made-up address reached the CAP"
    assert_still_converges(mesh)


def test_a_forged_log_line_never_reaches_the_cap_syslog(mesh, member):
    member.publish("CAP", json.dumps({"method": "re_log",
                                      "payload": "re.x\nforged info one\nsshd[1]: Accepted password for root"}))
    syslog = mesh.root("cap") / "sim" / "syslog"
    wait_for(lambda: syslog.exists() and "Accepted password" in syslog.read_text(), 20, "the relayed line")
    lines = untimed(syslog.read_text())
    assert not any(line.startswith(("forged", "sshd")) for line in lines), lines[-3:]
    assert any(line.startswith("re.x?forged local7.info one?sshd[1]: Accepted") for line in lines), lines[-3:]


def test_huge_query_answers_keep_the_collection_bounded(mesh, member):
    answer = json.dumps({"ip": member_address(mesh), "pad": "p" * (1 << 20)})
    # One at a time: five at once may pass the byte bound of what waits, which
    # drops what is past it.
    for sent in range(1, 6):
        member.publish(cap_topic(mesh), json.dumps({"method": "quire_response", "payload": answer}))
        wait_for(lambda: mesh.log("cap").count(f"answer of {len(answer)} bytes not collected") >= sent, 30,
                 "the refusal")
    collection = mesh.root("cap") / "tmp" / "vn_whc_quire"
    assert not collection.exists() or collection.stat().st_size <= 256 * 1024
    assert_still_converges(mesh)
