"""A client with valid credentials floods the CAP: its memory stays where it
was, its bus object keeps answering, and the mesh still converges."""

import json
import secrets
import subprocess
import threading
import time

import pytest

from conftest import connect_member, member_address, member_client, node_env, res_in_step, uci_get, wait_for

pytestmark = pytest.mark.inputs

RES = ["re1", "re2"]
RATE_PER_S = 2000
FLOOD_S = 10
RSS_SLACK_KIB = 2048
CONVERGE_S = 40


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def keeps_freed_memory(pid):
    """AddressSanitizer holds freed memory back for a while (its quarantine),
    and ThreadSanitizer keeps the shadow of every heap page once touched, so
    resident memory says nothing about the daemon's own use there."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def flood_messages(address):
    """Descriptions of the flooding member (the broker lets a member speak
    only for its own address) with stale digests, unknown methods and text
    that is no JSON, in turn."""
    out = []
    for version in ("1.0.0", "1.0.1", "1.0.2", "1.0.3"):
        des = {"ip": address, "version": version, "mesh_version": 4, "wifi_md5": "stale",
               "access_md5": "stale", "backhaul_md5": "stale", "smart_md5": "stale", "wifictl_md5": "stale"}
        out.append(json.dumps({"method": "description", "payload": json.dumps(des)}))
    out += [json.dumps({"method": "no_such_method", "payload": "x" * 200}), '{"method":"description",', "\x00\xff"]
    return [m.encode("latin-1") for m in out]


class BusProbe(threading.Thread):
    """Calls the CAP's bus object over and over; records every failure."""

    def __init__(self, mesh):
        super().__init__(daemon=True)
        self.mesh, self.calls, self.failures, self.stop = mesh, 0, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            r = self.mesh.ubus("cap", "call", "vn_info_sync_mqtt", "log_level", '{"level":"notice"}', timeout=5)
            self.calls += 1
            if r.returncode != 0 or '"success": 1' not in r.stdout:
                self.failures.append((r.returncode, r.stdout, r.stderr))
            time.sleep(0.2)


def in_step(mesh, ssid):
    return uci_get(mesh, "cap", "wireless.wl0.ssid") == ssid and res_in_step(mesh, RES)


def test_a_flood_at_the_broker_leaves_the_cap_as_it_was(mesh_factory):
    mesh = mesh_factory("--res", "2")
    cap_ssid = uci_get(mesh, "cap", "wireless.wl0.ssid")
    wait_for(lambda: in_step(mesh, cap_ssid), timeout_s=CONVERGE_S, what="the REs in step")
    pid = mesh.daemon_pid("cap")
    before = rss_kib(pid)

    client = member_client(mesh, client_id="flood")
    accepted = []
    client.on_connect = lambda c, u, f, rc, p=None: accepted.append(rc)
    connect_member(mesh, client)
    client.loop_start()
    probe = BusProbe(mesh)
    try:
        wait_for(lambda: accepted, 10, "the broker's answer")
        assert accepted[0] == 0, "the broker refused valid credentials"
        probe.start()
        messages = flood_messages(member_address(mesh))
        topic = "CAP/" + mesh.node("cap")["ip"]
        tick_s, per_tick = 0.01, RATE_PER_S // 100
        start = time.monotonic()
        sent = 0
        while time.monotonic() - start < FLOOD_S:
            for _ in range(per_tick):
                client.publish(topic, messages[sent % len(messages)], qos=0)
                sent += 1
            pause = start + (sent // per_tick) * tick_s - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        assert sent >= RATE_PER_S * FLOOD_S * 0.9
        # The bus keeps answering while the CAP works through what it kept.
        time.sleep(5)
    finally:
        probe.stop.set()
        client.loop_stop()
        client.disconnect()
    probe.join(timeout=15)
    # The flood spoke only for its own address: the broker kept back only the texts that are no JSON object.
    refusals = [line for line in (mesh.dir / "broker" / "mosquitto.log").read_text(errors="replace").splitlines()
                if "mqtt_auth: refused" in line]
    assert all("JSON" in line for line in refusals), refusals[:3]
    assert probe.calls >= 10 and not probe.failures, probe.failures[:3]

    after = rss_kib(pid)
    if not keeps_freed_memory(pid):
        assert after - before <= RSS_SLACK_KIB, f"resident memory grew from {before} KiB to {after} KiB"

    # A settings change still reaches every RE.
    ssid = "After-Flood-" + secrets.token_hex(3)
    r = subprocess.run(["vn_wifi_apply", f"ssid_5g={ssid}"], env=node_env(mesh, "cap"), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    wait_for(lambda: in_step(mesh, ssid), timeout_s=CONVERGE_S, what="the new settings on every RE")
    assert mesh.daemon_pid("cap") == pid and rss_kib(pid) > 0


LOG_FLOOD_S = 20
PUSH_EVERY_S = 2


def log_flood_with_pushes(mesh, flooder_id, rate, seconds):
    """One member relays log lines at rate a second for seconds while a
    second member pushes every PUSH_EVERY_S; returns (lines sent, the pushes'
    markers, the flood's start)."""
    flooder = member_client(mesh, client_id=flooder_id)
    pusher = member_client(mesh, client_id=flooder_id + "-pusher", mac="02:66:00:00:00:02")
    connect_member(mesh, flooder)
    connect_member(mesh, pusher, member_address(mesh, 2))
    flooder.loop_start()
    pusher.loop_start()
    topic = "CAP/" + mesh.node("cap")["ip"]
    line = json.dumps({"method": "re_log", "payload": "re.statd info {\"flood\":1}"})
    markers, sent = [], 0
    try:
        time.sleep(1)
        per_tick = max(1, rate // 100)
        start = time.monotonic()
        next_push = start
        while time.monotonic() - start < seconds:
            if time.monotonic() >= next_push:
                markers.append("PUSH-" + secrets.token_hex(3))
                pusher.publish(topic, json.dumps({"method": "common_push", "payload": markers[-1]}), qos=0)
                next_push += PUSH_EVERY_S
            for _ in range(per_tick):
                flooder.publish("CAP", line, qos=0)
                sent += 1
            pause = start + (sent // per_tick) * 0.01 - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        # What the clients still hold goes out before they leave.
        time.sleep(1)
    finally:
        for c in (flooder, pusher):
            c.loop_stop()
            c.disconnect()
    return sent, markers, start


def test_a_log_flood_from_one_member_starves_no_other(mesh_factory):
    """One member relays log lines at 2000 a second while another pushes
    every 2 s: every push reaches the CAP, the broker drops the flood's
    excess and counts it, and the CAP stays at its memory."""
    mesh = mesh_factory("--res", "1")
    wait_for(lambda: "Connected to broker" in mesh.log("cap"), 30, "the CAP connected")
    pid = mesh.daemon_pid("cap")
    before = rss_kib(pid)
    sent, markers, _ = log_flood_with_pushes(mesh, "log-flood", RATE_PER_S, LOG_FLOOD_S)
    assert sent >= RATE_PER_S * LOG_FLOOD_S * 0.9
    wait_for(lambda: all(f"recv common_push from RE {m}" in mesh.log("cap") for m in markers), 15,
             "every push at the CAP")
    broker_log = mesh.dir / "broker" / "mosquitto.log"
    wait_for(lambda: "log-flood from" in broker_log.read_text(errors="replace")
             and "relayed log lines over 10 a second dropped" in broker_log.read_text(errors="replace"),
             10, "the broker's count of the excess")
    after = rss_kib(pid)
    if not keeps_freed_memory(pid):
        assert after - before <= RSS_SLACK_KIB, f"resident memory grew from {before} KiB to {after} KiB"
    assert mesh.daemon_pid("cap") == pid
