"""The REs' descriptions as the CAP receives them: every 10 s, one JSON object
with the RE's own firmware answers and section digests."""

import hashlib
import json
import os
import re
import subprocess

from conftest import PERIOD_DIVISOR, bin_dir, wait_for

RECV = re.compile(r"recv data len:\d+ data:(.*)$", re.M)


def node_run(mesh, node, *argv):
    """A firmware command run on the node, as its daemon runs it."""
    root = mesh.root(node)
    env = dict(os.environ, VN_SYSROOT=str(root))
    dirs = [str(root / d) for d in ("usr/sbin", "usr/bin", "sbin", "bin")]
    env["PATH"] = ":".join(dirs + [str(bin_dir()), env.get("PATH", "")])
    r = subprocess.run(list(argv), capture_output=True, text=True, env=env, timeout=20)
    out = r.stdout
    return out[:-1] if out.endswith("\n") else out


def descriptions(mesh, ip):
    """Every description the CAP logged from ip, oldest first. The payload of
    each must parse: a description is always one JSON object."""
    found = []
    for line in RECV.findall(mesh.log("cap")):
        try:
            env = json.loads(line)
        except ValueError:
            continue  # a line another process wrote into
        if env.get("method") != "description":
            continue
        assert len(env["payload"]) <= 1023, env["payload"]
        d = json.loads(env["payload"])
        assert isinstance(d, dict), env["payload"]
        if d.get("ip") == ip:
            found.append(d)
    return found


def short_md5(text):
    return hashlib.md5(text.encode()).hexdigest()[:31]


DIGESTS = ["wifi_md5", "wifictl_md5", "access_md5", "backhaul_md5", "smart_md5"]


def test_descriptions_carry_each_res_own_state(mesh_factory):
    mesh = mesh_factory("--res", "2", "--uplink", "re2=wireless:cap", "--mesh-version", "re2=1",
                        "--log-level", "7", "--period-divisor", str(PERIOD_DIVISOR))
    re1, re2 = mesh.node("re1")["ip"], mesh.node("re2")["ip"]
    (mesh.root("re1") / "sim" / "hw" / "nvram").write_text("color=3\n")
    (mesh.root("re1") / "sim" / "hw" / "bdata").write_text("SN=VN0001\n")
    # Board values are the factory's: the daemon reads them once at start.
    mesh.run("restart", "re1")

    # Three descriptions from each RE: the description timer keeps running.
    wait_for(lambda: len(descriptions(mesh, re1)) >= 3 and len(descriptions(mesh, re2)) >= 3,
             timeout_s=50, what="three descriptions from each RE")

    # re1 (mesh version 2, wired): identity, channels and the digests of its
    # own settings. The Wi-Fi digest may change once while the CAP's settings
    # arrive; it always ends equal to what the RE's firmware prints.
    def re1_converged():
        d = descriptions(mesh, re1)[-1]
        return d.get("wifi_md5") == short_md5(node_run(mesh, "re1", "mesh_cmd", "syncbuf"))

    wait_for(re1_converged, timeout_s=40, what="re1's Wi-Fi digest equal to its own settings")
    d = descriptions(mesh, re1)[-1]
    assert d["mesh_version"] == 2
    assert d["color"] == 3 and d["sn"] == "VN0001"
    assert d["backhauls"] == int(node_run(mesh, "re1", "cat", str(mesh.root("re1") / "tmp/run/topomon/backhauls")))
    assert d["chan_2g"] == int(node_run(mesh, "re1", "vnwhc_channel.sh", "get_chan_2g"))
    assert d["chan_5g"] == int(node_run(mesh, "re1", "vnwhc_channel.sh", "get_chan_5g"))
    assert d["feature"] & 1  # product "ap"
    assert "uplink_signal" not in d  # wired
    for key in DIGESTS:
        assert key in d, key
    task = mesh.root("re1") / "etc" / "smartcontroller" / "SmartTask.sc"
    if task.exists():
        assert hashlib.md5(task.read_bytes()).hexdigest().startswith(d["smart_md5"])
    else:
        assert d["smart_md5"] == ""
    keys = list(d)
    assert keys[keys.index("mesh_version"):keys.index("wifi_md5")] == [
        "mesh_version", "topo_version", "chan_2g", "chan_5g"]
    assert keys[-1] == "ip"

    # re2 (mesh version 1, wireless uplink): no channels or digests, but its signal.
    d = descriptions(mesh, re2)[-1]
    assert d["mesh_version"] == 1
    assert not {"topo_version", "chan_2g", "chan_5g", *DIGESTS} & set(d)
    assert d["uplink_signal"] == int(node_run(mesh, "re2", "topomon_action.sh", "get_bh_rssi"))
