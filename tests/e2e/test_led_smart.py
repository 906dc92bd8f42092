"""The CAP's LED settings and smart-controller task file reach every RE after
a local change on the CAP, and the mesh then stays quiet."""

import hashlib
import json
import shlex
import subprocess

from conftest import LAUNCHER, stays_quiet, wait_for

RES = ["re1", "re2"]
TASK_FILE = "etc/smartcontroller/SmartTask.sc"

LED = {"action": "breath", "R_value": "12", "G_value": "34", "B_value": "56", "H_value": "210",
       "S_value": "80", "L_value": "40", "status": "on", "event_button": "toggle",
       "XLED_TIMER": "1", "XLED_TIMER_OPEN": "07:30", "XLED_TIMER_CLOSE": "22:15"}


def on_node(mesh, node, script):
    """A shell script run with the node's exports, as a local script there would run."""
    env = f'eval "$(/usr/bin/python3 {shlex.quote(str(LAUNCHER))} env {node} --dir {shlex.quote(str(mesh.dir))})"'
    r = subprocess.run(["/bin/sh", "-c", f"{env} && {script}"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.rstrip("\n")


def led_option(mesh, node, option):
    return on_node(mesh, node, f"uci -q get ozled.settings.{option} || true")


def calls(mesh, node, name):
    path = mesh.root(node) / "sim" / "calls" / name
    return path.read_text().splitlines() if path.exists() else []


def quiet_since(mesh, marker):
    """The CAP's log gains no marker while every RE reports twice more (after
    a description already under way has been answered)."""
    return stays_quiet(mesh, lambda: mesh.log("cap").count(marker), len(RES))


def test_led_settings_reach_every_re_and_the_mesh_then_stays_quiet(mesh):
    sets = "; ".join(f"uci set ozled.settings.{k}={shlex.quote(v)}" for k, v in LED.items())
    on_node(mesh, "cap", f"uci set ozled.settings=ozled; {sets}; uci commit ozled")
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "ozled_status_changed")
    assert r.returncode == 0 and json.loads(r.stdout) == {"ret": 0}, r.stderr

    tag = led_option(mesh, "cap", "ozled_md5")
    assert len(tag) == 31 and led_option(mesh, "cap", "ozled_md5_timer") == tag
    wait_for(lambda: all(led_option(mesh, re, "ozled_md5") == led_option(mesh, "cap", "ozled_md5") for re in RES),
             timeout_s=30, what="the CAP's LED tag on every RE")
    # The RE stores the settings and tags, then starts the LED tool.
    wait_for(lambda: all("'apply'" in calls(mesh, re, "ozled_ctrl.lua") for re in RES),
             timeout_s=30, what="the LED tool applied on every RE")
    for re in RES:
        assert {k: led_option(mesh, re, k) for k in LED} == LED, re
        assert led_option(mesh, re, "ozled_md5_timer") == led_option(mesh, "cap", "ozled_md5")

    assert quiet_since(mesh, "ozled_status"), "the CAP kept publishing LED settings the REs already hold"
    applied = {re: len(calls(mesh, re, "ozled_ctrl.lua")) for re in RES}
    assert all(applied[re] >= 1 for re in RES)


TASKS = "task 1: led off 23:00-07:00\ntask 2: guest wifi off 01:00\n\x00\xff binary tail\n".encode("latin-1")


def change_tasks_on_cap(mesh, tasks):
    """A local change of the CAP's task file, reported as its script would."""
    (mesh.root("cap") / TASK_FILE).write_bytes(tasks)
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "smart_changed")
    assert r.returncode == 0 and json.loads(r.stdout) == {"ret": 0}, r.stderr
    wait_for(lambda: all((mesh.root(re) / TASK_FILE).read_bytes() == tasks for re in RES),
             timeout_s=30, what="the CAP's task file on every RE")
    # The RE writes the file, then restarts the service.
    wait_for(lambda: all(calls(mesh, re, "smartcontroller") for re in RES),
             timeout_s=30, what="the service restarted on every RE")


def test_task_file_reaches_every_re_and_the_mesh_then_stays_quiet(mesh):
    change_tasks_on_cap(mesh, TASKS)
    for re in RES:
        assert calls(mesh, re, "smartcontroller") == ["'restart'"], re
        assert sorted(p.name for p in (mesh.root(re) / TASK_FILE).parent.iterdir()) == ["SmartTask.sc"]
    assert quiet_since(mesh, "smartcontroller"), "the CAP kept sending a task file the REs already hold"


def test_after_a_cap_restart_the_file_goes_once_more_and_changes_nothing(mesh):
    change_tasks_on_cap(mesh, TASKS)
    # The CAP's digest after a restart is the short one: the next description
    # gets the file sent once more, which changes nothing on that RE; the
    # full digest the CAP then holds matches every RE's, and nothing more goes.
    sends = " publish smartcontroller info to re!"
    offset = len(mesh.log("cap"))
    mesh.run("restart", "cap")
    wait_for(lambda: mesh.log("cap")[offset:].count(sends) >= 1, timeout_s=30,
             what="the file sent once more")
    assert quiet_since(mesh, "smartcontroller")
    assert 1 <= mesh.log("cap")[offset:].count(sends) <= len(RES)
    md5 = hashlib.md5(TASKS).hexdigest()
    for re in RES:
        assert calls(mesh, re, "smartcontroller") == ["'restart'"], re
        assert (mesh.root(re) / TASK_FILE).read_bytes() == TASKS
        # Its descriptions report the full digest of the CAP's file.
        ip = mesh.node(re)["ip"]
        assert any(f'\\"smart_md5\\":\\"{md5}\\"' in line and f'\\"ip\\":\\"{ip}\\"' in line
                   for line in mesh.log("cap")[offset:].splitlines()), re
