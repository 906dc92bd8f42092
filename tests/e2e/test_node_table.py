"""The CAP's node table as users see it: each new RE is put on the backhaul
whitelist once, an RE without mesh version gets the Wi-Fi settings at once,
and the first RE with a 5 GHz channel becomes the 5 GHz reference."""

import re

from conftest import PERIOD_DIVISOR, wait_for


def descriptions_from(mesh, ip):
    """How many descriptions from ip the CAP has logged."""
    needle = '\\"ip\\":\\"%s\\"' % ip
    return sum(1 for line in mesh.log("cap").splitlines()
               if '"method":"description"' in line and needle in line)


def calls(mesh, node, tool):
    path = mesh.root(node) / "sim" / "calls" / tool
    return path.read_text().splitlines() if path.exists() else []


def test_new_res_are_whitelisted_once_and_old_ones_get_wifi(mesh_factory):
    mesh = mesh_factory("--res", "2", "--mesh-version", "re2=0", "--log-level", "7",
                        "--period-divisor", str(PERIOD_DIVISOR))
    re1, re2 = mesh.node("re1")["ip"], mesh.node("re2")["ip"]

    # Three descriptions each: only the first one finds a new RE.
    wait_for(lambda: descriptions_from(mesh, re1) >= 3 and descriptions_from(mesh, re2) >= 3,
             timeout_s=45, what="three descriptions from each RE")

    assert sorted(calls(mesh, "cap", "add_re_to_white_macfilter.sh")) == sorted([f"'{re1}'", f"'{re2}'"])
    cap_log = mesh.log("cap")
    assert cap_log.count(f"{re2} is new wifi-son device, sync ota config") == 1
    assert f"{re1} is new wifi-son device" not in cap_log
    wait_for(lambda: "whc_sync from CAP" in mesh.log("re2"), timeout_s=10, what="re2 applying whc_sync")

    # re2 exchanges no digests, so its channels are not taken: re1 is the reference.
    refer = mesh.root("cap") / "tmp" / "log" / "5g_channel_refer_ip"
    assert refer.read_text() == re1
    assert "des_policy blobmsg_parse error" not in cap_log

    # The Wi-Fi settings sent to re2 carry the CAP's passwords: no log shows them.
    wireless = (mesh.root("cap") / "etc" / "config" / "wireless").read_text()
    keys = re.findall(r"option key '([^']+)'", wireless)
    assert keys
    for node in ("cap", "re1", "re2"):
        log = mesh.log(node)
        assert not [k for k in keys if k in log], node
