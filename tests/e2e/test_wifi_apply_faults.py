"""Faults a router meets every day while an RE applies the CAP's Wi-Fi
settings: a slow apply overtaken by newer settings, an apply killed between
its `uci set`s and its `uci commit` (alone, or with the whole node), and a
change committed on the CAP without its web apply step. In each the RE ends
running the CAP's current settings, with nothing left staged."""

import os
import signal
import time

import pytest

from conftest import committed_uci, re_in_step, run_on, wait_for

CONVERGE_S = 40  # a few description periods (10 s) and the apply script


def web_apply(mesh, **settings):
    r = run_on(mesh, "cap", "vn_wifi_apply", *(f"{k}={v}" for k, v in settings.items()))
    assert r.returncode == 0, r.stderr


def hold_switch(mesh, re):
    hold = mesh.root(re) / "sim" / "hold" / "vnwhc_info_sync.sh"
    hold.parent.mkdir(parents=True, exist_ok=True)
    hold.touch()
    return hold.with_name(hold.name + ".held")


def held_pid(held):
    """Waits until an apply holds, and returns its pid."""
    wait_for(lambda: held.exists() and held.read_text().strip(), timeout_s=CONVERGE_S, what="an apply held")
    return int(held.read_text())


def received(mesh, re):
    return mesh.log(re).count("notice_tbus_whc_sync func:")


def wifi_sends(mesh):
    return mesh.log("cap").count(" publish wifi info to re!")


def wl1_ssid(mesh, node):
    return committed_uci(mesh, node, "wireless")["wl1"].get("ssid")


def overlapping_applies(mesh):
    """Web apply A, then B 1 s later while A's apply still runs on the RE."""
    held = hold_switch(mesh, "re1")
    before = received(mesh, "re1")
    web_apply(mesh, ssid_2g="A-2g", ssid_5g="A-5g", pswd_2g="A-pw2", pswd_5g="A-pw5")
    held_pid(held)
    time.sleep(1)
    web_apply(mesh, ssid_2g="B-2g", ssid_5g="B-5g", pswd_2g="B-pw2", pswd_5g="B-pw5")
    wait_for(lambda: received(mesh, "re1") >= before + 2, timeout_s=10, what="both texts on re1")
    held.unlink()
    return "B-2g"


def apply_killed(mesh, whole_node):
    """The RE's apply is killed after its first `uci set`: alone, or with
    every process of the node, whose daemon then starts again."""
    held = hold_switch(mesh, "re1")
    # One setting, the one the script sets first: all the change is staged.
    web_apply(mesh, ssid_2g="K-2g")
    pid = held_pid(held)
    sends = wifi_sends(mesh)
    if whole_node:
        for group in {os.getpgid(pid), mesh.daemon_pid("re1")}:
            os.killpg(group, signal.SIGKILL)
    else:
        os.kill(pid, signal.SIGKILL)
    held.unlink()
    if whole_node:
        mesh.run("restart", "re1")
    else:
        wait_for(lambda: "vnwhc_info_sync.sh execute failed(ret = " in mesh.log("re1"), timeout_s=10,
                 what="the failed apply on re1")
    # Rolled back to the committed settings, the RE reports a digest that
    # differs from the CAP's, and the CAP sends again.
    wait_for(lambda: wifi_sends(mesh) > sends, timeout_s=CONVERGE_S, what="the CAP sending again")
    return "K-2g"


def cap_commit_without_web_apply(mesh):
    """`uci set` + `uci commit wireless` on the CAP, then an RE out of step."""
    for a in ("wireless.wl1.ssid=CLI-2g", "wireless.wl1.key=CLI-pw2"):
        assert run_on(mesh, "cap", "uci", "set", a).returncode == 0
    assert run_on(mesh, "cap", "uci", "commit", "wireless").returncode == 0
    for a in ("set wireless.wl0.ssid=VN-RE-DRIFT", "commit wireless"):
        assert run_on(mesh, "re1", "uci", *a.split()).returncode == 0
    mesh.run("restart", "re1")
    return "CLI-2g"


@pytest.mark.parametrize("fault", [
    overlapping_applies,
    lambda mesh: apply_killed(mesh, whole_node=False),
    lambda mesh: apply_killed(mesh, whole_node=True),
    cap_commit_without_web_apply,
], ids=["overlapping-applies", "apply-killed", "node-killed-and-restarted", "cap-commit-without-web-apply"])
def test_the_re_ends_on_the_caps_current_settings(mesh_factory, fault):
    mesh = mesh_factory("--res", "1", "--log-level", "7")
    wait_for(lambda: re_in_step(mesh, "re1"), timeout_s=CONVERGE_S, what="re1 in step")

    ssid = fault(mesh)
    assert wl1_ssid(mesh, "cap") == ssid
    wait_for(lambda: re_in_step(mesh, "re1"), timeout_s=CONVERGE_S, what="re1 on the CAP's current settings")
    assert wl1_ssid(mesh, "re1") == ssid
