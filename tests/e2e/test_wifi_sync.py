"""The CAP's Wi-Fi settings and MAC access list reach the REs: REs that start
with other settings converge and the mesh then stays quiet, a failed apply is
rolled back and sent again, and no Wi-Fi password appears outside the stores
that hold it by design."""

import shlex
import stat

from conftest import PERIOD_DIVISOR, more_descriptions, re_in_step, run_on, stays_quiet, uci_get, wait_for

RES = ["re1", "re2"]
CONVERGE_S = 40  # a few description periods (10 s) and the apply script
MACS = ["02:aa:00:00:00:01", "02:aa:00:00:00:02", "02:aa:00:00:00:03"]


def uci_set(mesh, node, *assignments):
    for a in assignments:
        assert run_on(mesh, node, "uci", "set", a).returncode == 0, a
    assert run_on(mesh, node, "uci", "commit", "wireless").returncode == 0


def syncbuf(mesh, node):
    r = run_on(mesh, node, "mesh_cmd", "syncbuf")
    assert r.returncode == 0, r.stderr
    return r.stdout


def calls(mesh, node, name):
    path = mesh.root(node) / "sim" / "calls" / name
    return [shlex.split(line) for line in path.read_text().splitlines()] if path.exists() else []


def wifi_sends(mesh):
    return mesh.log("cap").count(" publish wifi info to re!")


def wifi_passwords(mesh, nodes):
    keys = ("wl0.key", "wl1.key", "guest_2g.key", "guest_5g.key")
    found = {uci_get(mesh, n, "wireless." + k) for n in nodes for k in keys}
    assert None not in found
    return found


def files_outside_stores(mesh):
    """Every file of the run except the UCI stores and the RE's settings file
    (/var/run/vn_whc_sync, which is /tmp/run/vn_whc_sync: /var links to /tmp)."""
    for path in mesh.dir.rglob("*"):
        if not path.is_file() or path.is_symlink():
            continue
        rel = path.relative_to(mesh.dir).parts
        if len(rel) > 3 and rel[1] == "root" and (rel[2:4] in (("etc", "config"), ("tmp", ".uci"))
                                                   or rel[2:] in (("var", "run", "vn_whc_sync"),
                                                                  ("tmp", "run", "vn_whc_sync"))):
            continue
        yield path


def assert_no_password_outside_stores(mesh, passwords):
    for path in files_outside_stores(mesh):
        data = path.read_bytes()
        for pw in passwords:
            assert pw.encode() not in data, f"a Wi-Fi password in {path}"


def in_step(mesh, re):
    return re_in_step(mesh, re) and syncbuf(mesh, re) == syncbuf(mesh, "cap")


def wait_quiet(mesh, n_res):
    """The CAP sends no Wi-Fi settings while every RE reports twice more."""
    assert stays_quiet(mesh, lambda: wifi_sends(mesh), n_res, settle=0), "the CAP still sends whc_sync to REs in step"


def restart_drifted_with_slow_apply(mesh, re, seconds):
    """The RE's own settings drift and it restarts (reporting their digest)
    with an apply script that takes `seconds`; returns the switch's file."""
    slow = mesh.root(re) / "sim" / "slow" / "vnwhc_info_sync.sh"
    slow.parent.mkdir(parents=True, exist_ok=True)
    slow.write_text(f"{seconds}\n")
    uci_set(mesh, re, "wireless.wl0.ssid=VN-RE-DRIFT")
    mesh.run("restart", re)
    return slow


def test_res_converge_on_the_caps_settings_and_the_mesh_stays_quiet(mesh):
    passwords = wifi_passwords(mesh, ["cap"] + RES)
    assert len(passwords) == 9, "each node its own passwords (one guest password each)"
    cap_text = syncbuf(mesh, "cap")
    for re in RES:
        assert uci_get(mesh, re, "wireless.wl0.ssid") == "VN-RE-OLD"
        assert syncbuf(mesh, re) != cap_text

    wait_for(lambda: all(in_step(mesh, re) for re in RES), timeout_s=CONVERGE_S, what="the REs in step")
    for re in RES:
        assert uci_get(mesh, re, "wireless.wl1.key") == uci_get(mesh, "cap", "wireless.wl1.key")
        assert uci_get(mesh, re, "wireless.mesh_sync.timezone") == "UTC"
        # The backhaul interfaces keep the RE's own key and MAC.
        assert uci_get(mesh, re, "wireless.backhaul_5g_ap_iface.macaddr") == mesh.node(re)["bh_mac"]
        for rel in ("etc/config/wireless", "var/run/vn_whc_sync"):
            assert stat.S_IMODE((mesh.root(re) / rel).stat().st_mode) == 0o600, rel
    wait_quiet(mesh, len(RES))

    assert "********" in mesh.log("re1")
    assert_no_password_outside_stores(mesh, passwords)


def test_a_failed_apply_is_rolled_back_and_sent_again(mesh_factory):
    mesh = mesh_factory("--res", "1", "--log-level", "7", "--period-divisor", str(PERIOD_DIVISOR))
    wait_for(lambda: in_step(mesh, "re1"), timeout_s=CONVERGE_S, what="re1 in step")

    # re1 drifts and restarts with its apply script failing.
    fail = mesh.root("re1") / "sim" / "fail" / "vnwhc_info_sync.sh"
    fail.touch()
    uci_set(mesh, "re1", "wireless.wl0.ssid=VN-RE-DRIFT")
    sends = wifi_sends(mesh)
    mesh.run("restart", "re1")
    wait_for(lambda: mesh.log("re1").count("vnwhc_info_sync.sh execute failed(ret = 256), rollback md5") >= 2,
             timeout_s=CONVERGE_S, what="two failed applies on re1")
    assert wifi_sends(mesh) >= sends + 2, "the CAP sends again after each rollback"
    assert uci_get(mesh, "re1", "wireless.wl0.ssid") == "VN-RE-DRIFT"

    fail.unlink()
    wait_for(lambda: in_step(mesh, "re1"), timeout_s=CONVERGE_S, what="re1 in step after the fix")
    wait_quiet(mesh, 1)
    assert_no_password_outside_stores(mesh, wifi_passwords(mesh, ["cap", "re1"]))


def test_the_bus_answers_while_a_slow_apply_script_runs(mesh_factory):
    mesh = mesh_factory("--res", "1", "--log-level", "7")
    wait_for(lambda: in_step(mesh, "re1"), timeout_s=CONVERGE_S, what="re1 in step")

    # re1 drifts and restarts with an apply script that takes 20 s.
    applies = len(calls(mesh, "re1", "vnwhc_info_sync.sh"))
    slow = restart_drifted_with_slow_apply(mesh, "re1", 20)
    wait_for(lambda: len(calls(mesh, "re1", "vnwhc_info_sync.sh")) > applies, timeout_s=CONVERGE_S,
             what="the slow apply started on re1")

    r = mesh.ubus("re1", "call", "vn_info_sync_mqtt", "log_level", '{"level":"debug"}', timeout=5)
    assert r.returncode == 0 and '"success": 1' in r.stdout, r.stderr
    assert uci_get(mesh, "re1", "wireless.wl0.ssid") == "VN-RE-DRIFT", "answered while the script still ran"
    slow.unlink()
    wait_for(lambda: in_step(mesh, "re1"), timeout_s=CONVERGE_S, what="re1 in step once the script ended")


def test_the_access_list_reaches_every_re_once(mesh):
    def reloads(re):
        return len(calls(mesh, re, "vnwhc_maclist_reload.sh"))

    before = {re: reloads(re) for re in RES}
    assert uci_get(mesh, "cap", "wireless.wl0.macfilter") is None
    for iface in ("wl0", "wl1"):
        uci_set(mesh, "cap", f"wireless.{iface}.macfilter=deny")
        for mac in MACS:
            assert run_on(mesh, "cap", "uci", "add_list", f"wireless.{iface}.maclist={mac}").returncode == 0
    uci_set(mesh, "cap")
    mesh.run("restart", "cap")  # the CAP's access digest is taken from its settings at start

    # Main and guest interfaces of each RE carry the deny list; the guest
    # network is on in the sim, and a deny list applies to it too.
    wanted = " ".join(MACS)

    def listed(re):
        return all(uci_get(mesh, re, f"wireless.{s}.macfilter") == "deny"
                   and uci_get(mesh, re, f"wireless.{s}.maclist") == wanted
                   for s in ("wl0", "wl1", "guest_2g", "guest_5g"))
    wait_for(lambda: all(listed(re) for re in RES), timeout_s=CONVERGE_S, what="the deny list on every RE")
    wait_for(lambda: all(reloads(re) == before[re] + 1 for re in RES), timeout_s=10, what="one reload per RE")

    # In step: two more descriptions each bring no second rewrite.
    more_descriptions(mesh, 2, len(RES))
    assert all(reloads(re) == before[re] + 1 for re in RES)
    for re in RES:
        assert uci_get(mesh, re, "wireless.backhaul_5g_ap_iface.macfilter") is None


def test_a_web_apply_while_the_cap_answers_an_out_of_step_re_reaches_it(mesh_factory):
    mesh = mesh_factory("--res", "1", "--log-level", "7")
    wait_for(lambda: in_step(mesh, "re1"), timeout_s=CONVERGE_S, what="re1 in step")

    # re1 drifts and restarts with an apply script that takes a while, so the
    # CAP's answer with the settings it holds is still being applied when the
    # web apply step changes them.
    def syncbuf_reads():
        return calls(mesh, "cap", "mesh_cmd").count(["syncbuf"])

    sends, reads = wifi_sends(mesh), syncbuf_reads()
    slow = restart_drifted_with_slow_apply(mesh, "re1", 3)
    wait_for(lambda: wifi_sends(mesh) > sends, timeout_s=CONVERGE_S, what="the CAP answering re1")
    # It answered with the text it holds, without reading its settings again.
    assert syncbuf_reads() == reads

    r = run_on(mesh, "cap", "vn_wifi_apply", "ssid_2g=VN-WEB-NEW")
    assert r.returncode == 0, r.stderr
    wait_for(lambda: uci_get(mesh, "re1", "wireless.wl1.ssid") == "VN-WEB-NEW" and in_step(mesh, "re1"),
             timeout_s=CONVERGE_S, what="re1 on the new settings")
    slow.unlink()
    # The CAP holds the new settings' digest: no older text follows.
    assert stays_quiet(mesh, lambda: wifi_sends(mesh), 1, settle=0, rounds=1), "the CAP sends whc_sync again"
    assert uci_get(mesh, "re1", "wireless.wl1.ssid") == "VN-WEB-NEW"
    assert in_step(mesh, "re1")
