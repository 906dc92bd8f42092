"""The CAP's query of all REs: device identifier and administration password
handed down, answers collected, and no password in any log of the mesh."""

import stat

import pytest

from conftest import PERIOD_DIVISOR, uci_get, wait_for

# A new web password on the CAP ("webpasswd_update" through the bus method
# "send_msg") queries every RE at once. The status push after the collection
# only follows the periodic query, one period (120 s in production) after the
# CAP started.
QUERY_PERIOD_S = 120 / PERIOD_DIVISOR


@pytest.fixture
def mesh(mesh_factory):
    return mesh_factory("--res", "2", "--log-level", "7", "--period-divisor", str(PERIOD_DIVISOR))


def files_outside_uci(mesh):
    """Every file of the mesh run except the UCI stores, which hold passwords by design."""
    for path in mesh.dir.rglob("*"):
        if not path.is_file() or path.is_symlink():
            continue
        rel = path.relative_to(mesh.dir).parts
        if len(rel) > 3 and rel[1] == "root" and rel[2:4] in (("etc", "config"), ("tmp", ".uci")):
            continue
        yield path


def test_res_take_over_the_caps_identity_and_password(mesh):
    """The push half waits for the first query period after start."""
    res = ["re1", "re2"]
    cap_devid = uci_get(mesh, "cap", "messaging.deviceInfo.DEVICE_ID")
    cap_admin = uci_get(mesh, "cap", "account.common.admin")
    cap_legacy = uci_get(mesh, "cap", "account.legacy.admin")
    assert uci_get(mesh, "cap", "account.common.encrypt_mode") == "1"
    modes = {re: uci_get(mesh, re, "account.common.encrypt_mode") for re in res}
    assert modes == {"re1": "1", "re2": "0"}, "the launcher gives the REs both modes"
    passwords = {cap_admin, cap_legacy}
    for re in res:
        passwords |= {uci_get(mesh, re, "account.common.admin"), uci_get(mesh, re, "account.legacy.admin")}
    assert None not in passwords and len(passwords) == 6

    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "send_msg",
                  '{"method":"webpasswd_update","payload":"changed"}')
    assert r.returncode == 0, r.stderr
    wait_for(lambda: all(uci_get(mesh, re, "bind.info.remoteID") == cap_devid for re in res),
             timeout_s=30, what="the query to reach every RE")
    # The identifier is stored first; the password a moment later, once the
    # RE has read its own encryption mode.
    wait_for(lambda: uci_get(mesh, "re1", "account.common.admin") == cap_admin
             and uci_get(mesh, "re2", "account.common.admin") == cap_legacy,
             timeout_s=10, what="the passwords on every RE")

    # An RE in mode 1 keeps both forms; one outside it the older form only.
    assert uci_get(mesh, "re1", "account.common.admin") == cap_admin
    assert uci_get(mesh, "re1", "account.legacy.admin") == cap_legacy
    assert uci_get(mesh, "re2", "account.common.admin") == cap_legacy
    assert uci_get(mesh, "re2", "account.legacy.admin") is None
    for re in res:
        account = mesh.root(re) / "etc" / "config" / "account"
        assert stat.S_IMODE(account.stat().st_mode) == 0o600

    # The CAP collects one answer per RE, then starts its status push.
    collected = mesh.root("cap") / "tmp" / "vn_whc_quire"
    wait_for(lambda: collected.exists() and len(collected.read_text().splitlines()) >= len(res),
             timeout_s=20, what="both answers in the collection file")
    text = collected.read_text()
    for re in res:
        assert f'"ip":"{mesh.node(re)["ip"]}"' in text
        assert f'"devid":"{uci_get(mesh, re, "messaging.deviceInfo.DEVICE_ID")}"' in text
    assert stat.S_IMODE(collected.stat().st_mode) == 0o600
    calls = mesh.root("cap") / "sim" / "calls" / "topomon_action.sh"
    wait_for(lambda: calls.exists() and "'push' 'cap'" in calls.read_text(), timeout_s=QUERY_PERIOD_S + 30,
             what="the CAP's status push")

    # Logs, call logs and every other file of the run: no password anywhere.
    assert "********" in mesh.log("cap")
    for path in files_outside_uci(mesh):
        data = path.read_bytes()
        for pw in passwords:
            assert pw.encode() not in data, f"a password in {path}"
