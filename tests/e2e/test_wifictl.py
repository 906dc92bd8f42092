"""Wi-Fi access-control rules and the backhaul whitelist reach the REs: the
rules from the CAP's bus method and again after a failed import, the
whitelist through the CAP's relay."""

import json
import os
import shlex
import subprocess

from conftest import stays_quiet, wait_for

RES = ["re1", "re2"]
DESCRIPTION_PERIOD_S = 10


def tool(mesh, node, *args):
    """The node's own access-control tool, run as the daemon runs it."""
    root = mesh.root(node)
    env = dict(os.environ, VN_SYSROOT=str(root))
    r = subprocess.run(["lua", str(root / "sbin" / "WifiAccessCtl.lua"), *args], capture_output=True, text=True,
                       env=env, timeout=10)
    return r


def digest(mesh, node):
    return tool(mesh, node, "md5sum").stdout.strip()


def calls(mesh, node, name):
    """The argument lists of every recorded call of a firmware tool."""
    path = mesh.root(node) / "sim" / "calls" / name
    if not path.exists():
        return []
    entries, pending = [], None
    for line in path.read_text().split("\n")[:-1]:
        pending = line if pending is None else pending + "\n" + line
        try:
            entries.append(shlex.split(pending))
            pending = None
        except ValueError:  # a quote is still open
            pass
    return entries


def sends(mesh):
    """The CAP's sends of its rules to single REs (the description path)."""
    return mesh.log("cap").count("wifictl_sync pJsonbuf=<")


def test_rules_reach_every_re_and_the_mesh_then_stays_quiet(mesh):
    # Quotes, blanks and shell text: the rules travel as one argument.
    rules = "r1 mac=02:00:00:00:00:01 time=0-24\nr2 name='it\"s' $(touch x) `id`"
    assert tool(mesh, "cap", "syncCtlConfig", rules).returncode == 0
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "sync_wifictl_config")
    assert r.returncode == 0 and json.loads(r.stdout) == {"ret": 0}, r.stderr

    cap_digest = digest(mesh, "cap")
    wait_for(lambda: all(digest(mesh, re) == cap_digest for re in RES), timeout_s=30,
             what="the rules on every RE")
    for re in RES:
        assert tool(mesh, re, "getConfig").stdout == rules
        imports = [c for c in calls(mesh, re, "WifiAccessCtl.lua") if c[:1] == ["syncCtlConfig"]]
        assert imports and imports[-1] == ["syncCtlConfig", rules]
        assert not (mesh.root(re) / "x").exists()

    # A description already under way may still carry an old digest; after
    # that the digests agree and the CAP sends nothing more.
    assert stays_quiet(mesh, lambda: sends(mesh), len(RES)), "the CAP kept sending rules the REs already hold"


def test_a_failed_import_is_sent_again(mesh):
    fail = mesh.root("re1") / "sim" / "fail" / "WifiAccessCtl.lua"
    fail.touch()
    rules = "r1 mac=02:00:00:00:00:02"
    assert tool(mesh, "cap", "syncCtlConfig", rules).returncode == 0
    assert mesh.ubus("cap", "call", "vn_info_sync_mqtt", "sync_wifictl_config").returncode == 0

    cap_digest = digest(mesh, "cap")
    wait_for(lambda: digest(mesh, "re2") == cap_digest, timeout_s=30, what="the rules on re2")
    # re1 keeps failing: each of its descriptions shows its own digest, and the
    # CAP sends the rules again.
    attempts = lambda: len([c for c in calls(mesh, "re1", "WifiAccessCtl.lua") if c[:1] == ["syncCtlConfig"]])
    wait_for(lambda: attempts() >= 3, timeout_s=3 * DESCRIPTION_PERIOD_S + 10, what="the import sent again")
    assert digest(mesh, "re1") != cap_digest

    fail.unlink()
    wait_for(lambda: digest(mesh, "re1") == cap_digest, timeout_s=2 * DESCRIPTION_PERIOD_S + 10,
             what="re1 to take the rules once its import works")


def test_backhaul_whitelist_relayed_to_the_res_script(mesh):
    payload = json.dumps({"policy_5g": "disabled", "list_5g": "02:00:00:00:00:0a;02:00:00:00:00:0b",
                          "policy_2g": "allow", "list_2g": "$(id);x y"}, separators=(",", ":"))
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "send_msg",
                  json.dumps({"method": "backhaul_access", "payload": payload}))
    assert r.returncode == 0, r.stderr
    want = ["02:00:00:00:00:0a;02:00:00:00:00:0b", "disabled", "$(id);x y", "allow"]
    for re in RES:
        wait_for(lambda: calls(mesh, re, "vnwhc_backhaul_maclist_reload.sh"), timeout_s=15,
                 what=f"the reload script on {re}")
        assert calls(mesh, re, "vnwhc_backhaul_maclist_reload.sh") == [want]
