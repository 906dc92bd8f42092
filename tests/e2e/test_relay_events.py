"""Relayed events as users see them: a smart message from the CAP reaches
every RE's thrifttunnel, an RE's common push the CAP's script, a common
setting only its first kind's script, restore every RE's restore script, and
a fast-loop request speeds up the REs' reports."""

import json
import shlex

import pytest

from conftest import module_mesh, wait_for
from test_node_table import calls

RES = ["re1", "re2"]


@pytest.fixture(scope="module")
def events_mesh(tmp_path_factory):
    yield from module_mesh(tmp_path_factory, "relay_events", "--res", "2", "--log-level", "7")


def call(mesh, node, method, args=None):
    r = mesh.ubus(node, "call", "vn_info_sync_mqtt", method, json.dumps(args or {}))
    return r.returncode, json.loads(r.stdout) if r.stdout.strip() else None


def argv_calls(mesh, node, tool):
    return [shlex.split(line) for line in calls(mesh, node, tool)]


def on_every_re(mesh, tool, argv):
    wait_for(lambda: all(argv in argv_calls(mesh, re, tool) for re in RES), timeout_s=15,
             what=f"{tool} {argv} on every RE")


def test_a_smart_message_reaches_every_res_thrifttunnel(events_mesh):
    assert call(events_mesh, "cap", "send_smart", {"msg": "hello"}) == (0, {"ret": 0})
    on_every_re(events_mesh, "thrifttunnel", ["2", "hello"])
    assert call(events_mesh, "cap", "send_smart", {"msg": "x" * 1001}) == (0, {"ret": -1})
    assert call(events_mesh, "cap", "send_smart", {"msg": ""}) == (0, {"ret": -1})
    # ubus exits with the bus status negated: 2 (invalid argument) is 254.
    assert call(events_mesh, "cap", "send_smart")[0] == 256 - 2
    assert call(events_mesh, "cap", "send_smart", {"msg": "y" * 1000}) == (0, {"ret": 0})
    on_every_re(events_mesh, "thrifttunnel", ["2", "y" * 1000])
    # The messages keep their order: the refused ones would have come before.
    assert all(len(argv_calls(events_mesh, re, "thrifttunnel")) == 2 for re in RES)


def test_a_common_push_reaches_the_caps_script(events_mesh):
    push = {"msg": {"event": "wps", "text": "it's \"here\""}}
    assert call(events_mesh, "re1", "whc_common_push", push) == (0, None)
    wait_for(lambda: argv_calls(events_mesh, "cap", "cap_whc_common_push.sh"), timeout_s=15,
             what="the CAP's common push script")
    [[text]] = argv_calls(events_mesh, "cap", "cap_whc_common_push.sh")
    assert json.loads(text) == push


def test_a_common_setting_runs_only_its_first_kind(events_mesh):
    setting = json.dumps({"newgw": "192.168.10.254", "action": "reboot"})
    assert call(events_mesh, "cap", "send_msg", {"method": "common_set", "payload": setting})[0] == 0
    on_every_re(events_mesh, "vnwhc_gw_update.sh", ["192.168.10.254"])
    setting = json.dumps({"action": "led_off"})
    assert call(events_mesh, "cap", "send_msg", {"method": "common_set", "payload": setting})[0] == 0
    on_every_re(events_mesh, "re_do_action_common_api.sh", ["led_off"])
    assert all(argv_calls(events_mesh, re, "re_do_action_common_api.sh") == [["led_off"]] for re in RES)


def test_restore_reaches_every_re(events_mesh):
    assert call(events_mesh, "cap", "restore") == (0, {"ret": 1})
    on_every_re(events_mesh, "re_restore.sh", [])


def test_a_fast_loop_request_speeds_up_the_res_reports(events_mesh):
    # The reports come every 120 s; right after the request they come at once.
    before = {re: argv_calls(events_mesh, re, "topomon_action.sh").count(["push", "re"]) for re in RES}
    assert call(events_mesh, "cap", "ma_fastloop") == (0, {"ret": 1})
    wait_for(lambda: all(argv_calls(events_mesh, re, "topomon_action.sh").count(["push", "re"]) > before[re]
                         for re in RES), timeout_s=10, what="a report from every RE")
