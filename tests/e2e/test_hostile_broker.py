"""A member with the mesh's valid credentials tries what a hostile or broken
node would: listen to everything, play the CAP, keep retained messages, throw
a real RE off the broker, speak for another node, send huge messages. The
broker refuses each, no node changes, and the mesh keeps converging; and
after a broker restart every RE is served again."""

import hashlib
import json
import re
import secrets

import pytest

from conftest import (connect_member, member_address, member_client, module_mesh,
                      committed_uci, more_descriptions, res_in_step, wait_for)

pytestmark = pytest.mark.inputs

RES = ["re1", "re2"]
MIRROR = "tmp/mesh_sys_config"
CONVERGE_S = 40
NOT_AUTHORIZED = 135  # MQTT 5 reason code


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    """One converged mesh for the scenarios that leave it as it was."""
    for m in module_mesh(tmp_path_factory, "hostile", "--res", "2", "--log-level", "7"):
        wait_for(lambda: in_step(m), timeout_s=CONVERGE_S, what="the REs in step")
        yield m


def in_step(mesh):
    """The REs hold the CAP's Wi-Fi and access-list settings (the CAP asks
    for authorisation, the REs start without)."""
    def auth(node):
        return committed_uci(mesh, node, "devicelist").get("settings", {}).get("auth")
    return res_in_step(mesh, RES) and all(auth(node) == auth("cap") for node in RES)


def config_snapshot(mesh):
    """Every node's UCI files and the CAP's web password store, by content."""
    out = {}
    for node in ["cap", *RES]:
        for path in sorted((mesh.root(node) / "etc" / "config").iterdir()):
            out[f"{node}/{path.name}"] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def broker_log(mesh):
    return (mesh.dir / "broker" / "mosquitto.log").read_text(errors="replace")


def wait_refused(mesh, *parts):
    """Waits for a refusal line of the broker that holds every one of parts."""
    def seen():
        return any(all(p in line for p in parts) for line in broker_log(mesh).splitlines()
                   if "mqtt_auth: refused" in line)
    wait_for(seen, timeout_s=10, what="the broker's refusal of " + " ".join(parts))


class Member:
    """A connected member_client that records what the broker answers."""

    def __init__(self, mesh, client_id=None, address=None, user_mac="02:66:00:00:00:01"):
        self.client_id = client_id or "hostile-" + secrets.token_hex(3)
        self.address = address or member_address(mesh)
        self.client = member_client(mesh, client_id=self.client_id, mac=user_mac)
        self.connects, self.granted, self.messages = [], {}, []
        self.client.on_connect = lambda c, u, f, rc, p=None: self.connects.append(rc.value)
        self.client.on_subscribe = lambda c, u, mid, codes, p=None: self.granted.__setitem__(
            mid, [code.value for code in codes])
        self.client.on_message = lambda c, u, m: self.messages.append((m.topic, m.payload))
        connect_member(mesh, self.client, self.address)
        self.client.loop_start()
        wait_for(lambda: self.connects, 10, "the broker's answer to the connection")

    @property
    def accepted(self):
        return self.connects[0] == 0

    def subscribe(self, topic):
        _, mid = self.client.subscribe(topic, qos=1)
        wait_for(lambda: mid in self.granted, 10, f"the answer to the subscription of {topic}")
        return self.granted[mid][0]

    def publish(self, topic, message, retain=False, qos=1):
        info = self.client.publish(topic, json.dumps(message) if isinstance(message, dict) else message,
                                   qos=qos, retain=retain)
        info.wait_for_publish(timeout=10)
        assert info.is_published(), f"no answer to the publication on {topic}"

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def member(mesh):
    m = Member(mesh)
    assert m.accepted, "the broker refused valid credentials"
    yield m
    m.close()


def cap_topic(mesh):
    return "CAP/" + mesh.node("cap")["ip"]


def description(ip, marker):
    return {"method": "description",
            "payload": json.dumps({"ip": ip, "version": marker, "mesh_version": 2, "wifi_md5": "stale",
                                   "access_md5": "stale", "backhaul_md5": "stale"})}


def test_a_member_hears_only_the_broadcast_and_its_own_topic(mesh, member):
    for topic in ["#", "$SYS/#", "CAP/#", "RE/+", "RE/" + mesh.node("re1")["ip"]]:
        assert member.subscribe(topic) == NOT_AUTHORIZED, topic
        wait_refused(mesh, member.client_id, f"subscribe '{topic}'")
    for topic in ["RE/ALL", "RE/" + member.address]:
        assert member.subscribe(topic) < 0x80, topic
    # What the CAP sends to everyone arrives; nothing meant for another node does.
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "sync_config")
    assert r.returncode == 0, r.stderr
    wait_for(lambda: any(t == "RE/ALL" for t, _ in member.messages), 15, "the CAP's broadcast")
    assert {t for t, _ in member.messages} <= {"RE/ALL", "RE/" + member.address}


def test_a_member_cannot_play_the_cap(mesh, member):
    before = config_snapshot(mesh)
    fake = {"method": "whc_sync", "payload": json.dumps({"ssid_5g": "Attacker-Net", "pswd_5g": "attacker-pass"})}
    for topic, message in [("RE/ALL", fake), ("RE/" + mesh.node("re1")["ip"], fake),
                           ("RE/ALL", {"method": "whc_quire", "payload": {"webpasswd": "x", "cap_devid": ""}}),
                           ("RE/ALL", {"method": "smartcontroller", "payload": "planted", "md5sum": "0" * 32})]:
        member.publish(topic, message)
        wait_refused(mesh, member.client_id, f"publish '{topic}'")
    more_descriptions(mesh, 2, len(RES))
    assert config_snapshot(mesh) == before
    assert in_step(mesh)


def test_no_retained_message_is_kept(mesh, member):
    marker = "KEPT-" + secrets.token_hex(3)
    notice = {"method": "assoc_notice", "payload": marker, "sender_ip": member.address}
    member.publish("RE/ALL", notice, retain=True)
    wait_refused(mesh, member.client_id, "publish 'RE/ALL': retained message")
    member.publish(cap_topic(mesh), {"method": "re_log", "payload": f"t info {marker}"}, retain=True)
    wait_refused(mesh, member.client_id, f"publish '{cap_topic(mesh)}': retained message")
    # A later listener gets nothing from the broker's store; the same notice
    # not retained still reaches it.
    later = Member(mesh, address=member_address(mesh, 2))
    try:
        assert later.subscribe("RE/ALL") < 0x80
        member.publish("RE/ALL", notice)
        wait_for(lambda: any(marker.encode() in p for _, p in later.messages), 10, "the notice itself")
        assert sum(marker.encode() in p for _, p in later.messages) == 1
    finally:
        later.close()


def test_a_member_cannot_throw_a_real_re_off_the_broker(mesh):
    re1 = mesh.node("re1")
    lost = mesh.log("re1").count("Connection to broker lost")
    thief = Member(mesh, client_id="vn_re_" + re1["ip"])
    try:
        assert thief.connects[0] == NOT_AUTHORIZED
        wait_refused(mesh, "vn_re_" + re1["ip"], "an RE client id of another address")
    finally:
        thief.close()
    # An id that names no address belongs to the user who took it first.
    holder = Member(mesh, client_id="shared-id")
    try:
        assert holder.accepted
        other = Member(mesh, client_id="shared-id", address=member_address(mesh, 2), user_mac="02:66:00:00:00:02")
        other.close()
        assert other.connects[0] == NOT_AUTHORIZED
        wait_refused(mesh, "shared-id", "held by another user")
        assert holder.subscribe("RE/ALL") < 0x80, "the holder is still connected"
    finally:
        holder.close()
    more_descriptions(mesh, 1, len(RES))
    assert mesh.log("re1").count("Connection to broker lost") == lost
    assert f"Client vn_re_{re1['ip']} already connected" not in broker_log(mesh)


def test_a_member_speaks_only_for_its_own_address(mesh, member):
    claimed, own = "HOSTILE-" + secrets.token_hex(3), "MEMBER-" + secrets.token_hex(3)
    # For its own address it is heard, as any RE.
    member.publish(cap_topic(mesh), description(member.address, own))
    wait_for(lambda: own in mesh.log("cap"), 10, "the member's own description at the CAP")
    more_descriptions(mesh, 1, len(RES))
    before = config_snapshot(mesh)
    re1_ip = mesh.node("re1")["ip"]
    for message in [description(re1_ip, claimed), description("10.99.0.1", claimed),
                    {"method": "mqtt_conn_re", "payload": re1_ip, "payload2": {"mac": "02:66:00:00:00:01"}},
                    {"method": "quire_response", "payload": {"ip": re1_ip, "marker": claimed}}]:
        member.publish(cap_topic(mesh), message)
        wait_refused(mesh, member.client_id, "another node's address")
    more_descriptions(mesh, 1, len(RES))
    assert claimed not in mesh.log("cap")
    assert config_snapshot(mesh) == before
    assert in_step(mesh)


def ambiguous_messages(own):
    """(topic, text, what the broker's refusal says): each would be allowed by
    a reader that takes one of the repeated or escaped names, and refused by
    one that takes the other."""
    notice = f'"method":"assoc_notice","sender_ip":"{own}"'
    on_all = [
        '{"method":"restore","payload":"",%s}',
        '{"method":"whc_sync","payload":"{\\"ssid_2g\\":\\"Attacker-Net\\",\\"pswd_2g\\":\\"attacker-pass\\"}",%s}',
        '{"method":"whc_quire","payload":{"webpasswd":"attacker","cap_devid":""},%s}',
        '{"method":"mesh_sys_config","files":[{"file":"planted","content":"x"}],%s}',
        '{"method":"channel_sync","payload":"{\\"chan_2g\\":13}",%s}',
    ]
    out = [("RE/ALL", m % notice, "a member name repeated") for m in on_all]
    out += [
        ("RE/ALL", '{"\\u006dethod":"restore","payload":"",%s}' % notice, "a member name written with escapes"),
        ("cap", '{"method":"description","payload":{"ip":"%s","version":"x","ip":"10.99.0.7"}}' % own,
         "a member name repeated"),
        ("cap", '{"method":"description","payload":"{\\"ip\\":\\"%s\\",\\"ip\\":7}"}' % own,
         "payload text"),
        ("cap", '{"method":"mqtt_conn_re","payload":"10.99.0.8","payload":"%s"}' % own, "a member name repeated"),
    ]
    return out


def test_a_message_read_two_ways_is_refused_by_broker_and_daemons(mesh, member):
    before = config_snapshot(mesh)
    for topic, text, why in ambiguous_messages(member.address):
        member.publish(cap_topic(mesh) if topic == "cap" else topic, text)
        wait_refused(mesh, member.client_id, why)
    # The same left as a will: checked as a publish when the broker would
    # send it, and never sent.
    will_id = "will-" + secrets.token_hex(3)
    willing = member_client(mesh, client_id=will_id, mac="02:66:00:00:00:03")
    willing.will_set("RE/ALL", ambiguous_messages(member.address)[0][1])
    connects = []
    willing.on_connect = lambda c, u, f, rc, p=None: connects.append(rc.value)
    connect_member(mesh, willing, member.address)
    willing.loop_start()
    wait_for(lambda: connects, 10, "the broker's answer to the connection")
    willing.loop_stop()
    willing.socket().close()  # gone without a word: the will would fire now
    wait_refused(mesh, will_id, "publish 'RE/ALL'", "a member name repeated")
    more_descriptions(mesh, 1, len(RES))
    assert config_snapshot(mesh) == before
    assert not any((mesh.root(node) / MIRROR / "planted").exists() for node in RES)
    cap_log = mesh.log("cap")
    assert "10.99.0.7" not in cap_log and "10.99.0.8" not in cap_log
    assert in_step(mesh)
    # The plain forms still pass.
    plain = "PLAIN-" + secrets.token_hex(3)
    member.publish(cap_topic(mesh), description(member.address, plain))
    wait_for(lambda: plain in mesh.log("cap"), 10, "the member's plain description at the CAP")


def test_the_largest_message_passes_and_a_larger_one_does_not(mesh, member):
    # The CAP's file set at its bound: 16 configuration files of 60 KiB, with
    # the slashes and line ends that JSON text escapes.
    folder = mesh.root("cap") / MIRROR
    folder.mkdir(exist_ok=True)
    line = b"\toption path '/usr/share/x/y/z'\n"
    content = (line * (60 * 1024 // len(line) + 1))[:60 * 1024]
    names = [f"vn_big_{i:02d}" for i in range(16)]
    for name in names:
        (folder / name).write_bytes(content)
    try:
        r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "sync_config")
        assert r.returncode == 0, r.stderr

        def mirrored(node):
            d = mesh.root(node) / MIRROR
            return all((d / n).exists() and (d / n).read_bytes() == content for n in names)
        wait_for(lambda: all(mirrored(node) for node in RES), 20, "the whole file set on every RE")
    finally:
        for name in names:
            (folder / name).unlink()
        mesh.ubus("cap", "call", "vn_info_sync_mqtt", "sync_config")

    marker = "HUGE-" + secrets.token_hex(3)
    huge = json.dumps({"method": "re_log", "payload": f"t info {marker} " + "x" * (5 * 1024 * 1024)})
    # At QoS 0: this paho release cannot read the broker's answer at QoS 1
    # (reason "packet too large").
    member.publish(cap_topic(mesh), huge, qos=0)
    small = "SMALL-" + secrets.token_hex(3)
    member.publish(cap_topic(mesh), description(member.address, small))
    wait_for(lambda: small in mesh.log("cap"), 10, "the next message at the CAP")
    assert marker not in mesh.log("cap")


def user_names(mesh):
    """Client id -> the user names it connected with, from the broker's log."""
    out = {}
    for cid, user in re.findall(r"New client connected from \S+ as (\S+) \(.*u'([^']*)'\)", broker_log(mesh)):
        out.setdefault(cid, []).append(user)
    return out


def test_after_a_broker_restart_every_re_is_served_again(mesh_factory):
    mesh = mesh_factory("--res", "2")
    wait_for(lambda: in_step(mesh), timeout_s=CONVERGE_S, what="the REs in step")
    folder = mesh.root("cap") / MIRROR
    folder.mkdir(exist_ok=True)
    # Known to the CAP only after the REs have had their file set: only an
    # announcement after the restart brings it to them.
    content = b"config marker 'm'\n\toption value '" + secrets.token_hex(4).encode() + b"'\n"
    (folder / "vn_after_restart").write_bytes(content)
    # The REs are back on the broker before the CAP's daemon: their
    # announcements at connection time find nobody listening.
    mesh.run("stop", "cap")
    connected = len(re.findall(r"New client connected .* as vn_re_", broker_log(mesh)))
    mesh.run("restart", "broker")
    wait_for(lambda: len(re.findall(r"New client connected .* as vn_re_", broker_log(mesh))) >= connected + len(RES),
             timeout_s=20, what="the REs back on the broker")
    mesh.run("restart", "cap")

    def served(node):
        path = mesh.root(node) / MIRROR / "vn_after_restart"
        return path.exists() and path.read_bytes() == content
    wait_for(lambda: all(served(node) for node in RES), timeout_s=45, what="the file set on every RE")
    # One user name per process: the same random part on every connection.
    names = user_names(mesh)
    for node in RES:
        seen = names["vn_re_" + mesh.node(node)["ip"]]
        assert len(seen) >= 2 and len(set(seen)) == 1, seen
    wait_for(lambda: in_step(mesh), timeout_s=CONVERGE_S, what="the REs in step")
