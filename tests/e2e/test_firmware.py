"""The firmware overlay's stubs, run directly in a node root of their own (no mesh)."""

import hashlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import REPO, bin_dir, launcher_module, wait_for

FIRMWARE = REPO / "sim" / "firmware"
LAUNCHER = launcher_module()

# Arguments that a naive log would mangle: blanks, quotes, empty, newlines.
TRICKY_ARGS = ["plain", "two words", "it's", "", "line 1\nline 2\n", "$HOME `x` *"]

# (path in the node, interpreter the daemon runs it with, if any)
RECORDERS = [
    ("sbin/add_re_to_white_macfilter.sh", None),
    ("usr/sbin/vnwhc_push.cron", None),
    ("etc/info_sync/topo_change.sh", None),
    ("sbin/bind_client.sh", None),
    ("usr/sbin/meshd", None),
    ("usr/sbin/mesh_bh_enable", None),
    ("usr/sbin/mesh_connect.sh", None),
    ("usr/sbin/eno_action.sh", "/bin/sh"),
    ("usr/sbin/port_service", None),
    ("usr/bin/thrifttunnel", None),
    ("sbin/cap_whc_common_push.sh", "/bin/sh"),
    ("usr/sbin/syslog_upload.lua", "/usr/bin/lua"),
    ("sbin/vnwhc_gw_update.sh", "/bin/sh"),
    ("sbin/re_do_action_common_api.sh", "/bin/sh"),
    ("sbin/re_restore.sh", None),
    ("usr/sbin/cab_meshd_reinit", None),
    ("sbin/vnwhc_maclist_reload.sh", "/bin/sh"),
    ("sbin/vnwhc_backhaul_maclist_reload.sh", "/bin/sh"),
    ("etc/init.d/syslog-ng", None),
    ("etc/init.d/smartcontroller", None),
    ("usr/sbin/topomon_action.sh", None),
    ("sbin/ozled_ctrl.lua", None),
]


class Node:
    """A node root with the overlay, its call log and hardware facts."""

    def __init__(self, root):
        self.root = root
        shutil.copytree(FIRMWARE, root, symlinks=True)
        for sub in ("etc/config", "sim/hw", "sim/calls", "sim/fail", "var/run"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        LAUNCHER.write_node_tools(root)  # the node's uci and ubus, as the launcher gives them
        dirs = [str(root / d) for d in ("usr/sbin", "usr/bin", "sbin", "bin")]
        self.env = dict(os.environ, VN_SYSROOT=str(root),
                        PATH=":".join(dirs + [str(bin_dir()), "/usr/sbin", "/usr/bin", "/sbin", "/bin"]))

    def run(self, *argv, stdin=None, timeout=60):
        return subprocess.run([str(a) for a in argv], input=stdin, capture_output=True, text=True,
                              env=self.env, timeout=timeout)

    def tool(self, path, *args, **kw):
        return self.run(self.root / path, *args, **kw)

    def calls(self, name):
        """The call log as argument lists; an entry goes on over lines while a quote is open."""
        path = self.root / "sim" / "calls" / name
        entries, pending = [], None
        for line in path.read_text().split("\n")[:-1] if path.exists() else []:
            pending = line if pending is None else pending + "\n" + line
            try:
                entries.append(shlex.split(pending))
            except ValueError:
                continue
            pending = None
        assert pending is None, f"unterminated entry in {path}"
        return entries

    def fail(self, name):
        (self.root / "sim" / "fail" / name).touch()

    def uci(self, package, text):
        (self.root / "etc" / "config" / package).write_text(text)


@pytest.fixture
def node(tmp_path):
    return Node(tmp_path / "root")


@pytest.mark.parametrize("path,interpreter", RECORDERS, ids=[p for p, _ in RECORDERS])
def test_recorder_logs_each_call_and_fails_on_request(node, path, interpreter):
    argv = ([interpreter] if interpreter else []) + [node.root / path]
    name = path.rsplit("/", 1)[-1]
    r = node.run(*argv, *TRICKY_ARGS)
    assert r.returncode == 0, r.stderr
    r = node.run(*argv)
    assert r.returncode == 0, r.stderr
    assert node.calls(name) == [TRICKY_ARGS, []]
    node.fail(name)
    r = node.run(*argv, "again")
    assert r.returncode == 1 and "failing on request" in r.stderr
    assert node.calls(name)[-1] == ["again"]


def test_timeout_is_busyboxs_own_applet(node):
    """The daemon no longer runs it; firmware scripts may, with BusyBox's syntax."""
    r = node.tool("usr/bin/timeout", "-s", "9", "1", "sleep", "60")
    assert r.returncode == -signal.SIGKILL, r.stderr  # the applet runs PROG in its own process
    r = node.tool("usr/bin/timeout", "5", "/bin/sh", "-c", "exit 3")
    assert r.returncode == 3, r.stderr
    assert node.tool("usr/bin/timeout", "-t", "5", "true").returncode != 0  # no -t in current BusyBox


def test_logger_writes_only_the_nodes_log(node):
    log = node.root / "sim" / "syslog"
    assert node.tool("usr/bin/logger", "-t", "re.wifi", "-p", "local7.err", "--", "-5 dBm", "now").returncode == 0
    assert node.tool("usr/bin/logger", "-t", "tag", stdin="first\nsecond").returncode == 0
    assert log.read_text() == "re.wifi local7.err -5 dBm now\ntag user.notice first\ntag user.notice second\n"
    for prio in ("local7.loud", "nowhere.info"):
        r = node.tool("usr/bin/logger", "-t", "t", "-p", prio, "x")
        assert r.returncode == 1 and "unknown" in r.stderr
    assert log.read_text().count("\n") == 3


RULES = ["", "one rule", "r1 mac=aa:bb\nr2 time=0-24\n", "it's \"quoted\" $x `y`\n\n  trailing  "]


@pytest.mark.parametrize("rules", RULES, ids=["empty", "one", "two-lines", "shell-chars"])
def test_wifi_access_rules_round_trip(node, rules):
    tool = ["/usr/bin/lua", node.root / "sbin" / "WifiAccessCtl.lua"]
    assert node.run(*tool, "syncCtlConfig", rules).returncode == 0
    shown = node.run(*tool, "getConfig")
    # Held without trailing newlines: what a reader of getConfig sends is what md5sum digests.
    assert shown.returncode == 0 and shown.stdout == rules.rstrip("\n")
    digest = node.run(*tool, "md5sum")
    assert digest.stdout == hashlib.md5(shown.stdout.encode()).hexdigest() + "\n"
    entries = node.run(*tool, "getEntryNum").stdout
    assert int(entries) == len(rules.splitlines())


def test_wifi_access_rules_before_any_import_and_after_a_failed_one(node):
    tool = ["lua", node.root / "sbin" / "WifiAccessCtl.lua"]
    assert node.run(*tool, "getConfig").stdout == ""
    assert node.run(*tool, "md5sum").stdout == hashlib.md5(b"").hexdigest() + "\n"
    assert node.run(*tool, "getEntryNum").stdout == "0\n"
    node.run(*tool, "syncCtlConfig", "kept")
    node.fail("WifiAccessCtl.lua")
    assert node.run(*tool, "syncCtlConfig", "lost").returncode == 1
    (node.root / "sim" / "fail" / "WifiAccessCtl.lua").unlink()
    assert node.run(*tool, "getConfig").stdout == "kept"
    (node.root / "etc" / "wifiaccessctl.rules").write_text("edited by hand\n")
    assert node.run(*tool, "getConfig").stdout == "edited by hand"
    assert node.run(*tool, "md5sum").stdout == hashlib.md5(b"edited by hand").hexdigest() + "\n"
    for argv in (["syncCtlConfig"], ["nosuch"], []):
        assert node.run(*tool, *argv).returncode == 1


@pytest.mark.parametrize("tool", ["usr/sbin/nvram", "usr/sbin/bdata", "sbin/getmac", "usr/sbin/whcal"])
def test_store_get_and_set(node, tool):
    name = tool.rsplit("/", 1)[-1]
    missing = node.tool(tool, "get", "color")
    assert (missing.returncode, missing.stdout) == (1, "")
    for key, value in (("color", "3"), ("SN", "SN 12=34"), ("color", "4")):
        assert node.tool(tool, "set", key, value).returncode == 0
    assert node.tool(tool, "get", "color").stdout == "4\n"
    assert node.tool(tool, "get", "SN").stdout == "SN 12=34\n"
    assert node.tool(tool, "get", "col").returncode == 1
    assert (node.root / "sim" / "hw" / name).read_text() == "SN=SN 12=34\ncolor=4\n"
    for argv in (["set", "a=b", "x"], ["set", "k", "two\nlines"], ["get"], ["nosuch"]):
        assert node.tool(tool, *argv).returncode == 1


def test_store_reads_facts_written_by_hand_and_commits(node):
    (node.root / "sim" / "hw" / "bdata").write_text("SN=VN0001\nmodel=x")
    assert node.tool("usr/sbin/bdata", "get", "SN").stdout == "VN0001\n"
    assert node.tool("usr/sbin/bdata", "get", "model").stdout == "x\n"
    for argv in (["bdata", "commit"], ["nvram", "commit"], ["nvram", "sync"]):
        assert node.tool("usr/sbin/" + argv[0], argv[1]).returncode == 0
    assert not (node.root / "sim" / "hw" / "nvram").exists()


def test_getmac_and_whcal_metric(node):
    hw = node.root / "sim" / "hw"
    assert node.tool("sbin/getmac").returncode == 1
    (hw / "br-lan.mac").write_text("02:56:4e:01:00:01\n")
    assert node.tool("sbin/getmac").stdout == "02:56:4e:01:00:01\n"
    assert node.tool("sbin/getmac", "wan").returncode == 1
    (hw / "wan.mac").write_text("02:56:4e:01:00:02\n")
    assert node.tool("sbin/getmac", "wan").stdout == "02:56:4e:01:00:02\n"
    assert node.tool("sbin/getmac", "../hw/wan").returncode == 1
    assert node.tool("usr/sbin/whcal", "getmetric").returncode == 0
    node.tool("usr/sbin/whcal", "set", "metric", str(0x21))
    metric = node.run("sh", "-c", "whcal getmetric; echo $?")
    assert metric.stdout == "33\n"


def test_online_clients(node):
    assert node.tool("sbin/online_clients.sh").stdout == "0\n"
    (node.root / "sim" / "hw" / "clients").write_text("aa:bb:cc:00:00:01\naa:bb:cc:00:00:02")
    assert node.tool("sbin/online_clients.sh").stdout == "2\n"


def test_encryption_mode_from_uci(node):
    assert node.tool("usr/sbin/check_encrypt_mode.lua").stdout == "0\n"
    node.uci("account", "config account 'common'\n\toption admin 'x'\n\toption encrypt_mode '1'\n")
    r = node.run("sh", "-c", str(node.root / "usr/sbin/check_encrypt_mode.lua") + " 2>>/dev/null")
    assert r.stdout == "1\n"
    assert node.calls("check_encrypt_mode.lua") == [[], []]


def test_mesh_facts_from_uci(node):
    def run(*args):
        return node.tool("usr/bin/mesh_cmd", *args)

    assert run("is_tri_band").stdout == "0\n"
    assert run("backhaul", "get", "real_band").stdout == "5g\n"
    assert node.tool("sbin/vnwhc_channel.sh", "get_ch2g_adj_en").stdout == "0\n"
    node.uci("misc", "config misc 'features'\n\toption is_tri_band '1'\n")
    node.uci("vessun", "config core 'common'\n\toption bh_band '2g'\n\toption ch2g_adj_en '1'\n")
    node.uci("wireless", "config wifi-iface 'backhaul_5g_ap_iface'\n\toption macaddr '02:56:4e:01:00:05'\n")
    assert run("is_tri_band").stdout == "1\n"
    assert run("backhaul", "get", "real_band").stdout == "2g\n"
    assert run("bhap_iface_macaddr", "backhaul_5g_ap_iface").stdout == "02:56:4e:01:00:05\n"
    assert node.tool("sbin/vnwhc_channel.sh", "get_ch2g_adj_en").stdout == "1\n"
    for argv in (["nosuch"], ["backhaul", "set", "real_band"]):
        assert run(*argv).returncode == 1
    assert node.calls("mesh_cmd")[0] == ["is_tri_band"]


def test_ifconfig_hardware_address(node):
    (node.root / "sim" / "hw" / "br-lan.mac").write_text("02:56:4e:01:00:01\n")
    r = node.tool("sbin/ifconfig", "br-lan")
    assert r.stdout == "br-lan    Link encap:Ethernet  HWaddr 02:56:4e:01:00:01\n"
    r = node.tool("sbin/ifconfig", "eth9")
    assert r.returncode == 1 and "Device not found" in r.stderr


@pytest.fixture
def bus(node):
    """The node's ubusd and the stand-in objects with the overlay's answers."""
    sock = LAUNCHER.bus_socket(node.root)
    procs = [subprocess.Popen([str(c) for c in LAUNCHER.ubusd_command(node.root)], env=node.env,
                              stderr=subprocess.DEVNULL)]
    try:
        wait_for(sock.exists, what="bus socket")
        for obj in ("orvane-discovery", "trafficd", "service"):
            procs.append(subprocess.Popen([str(bin_dir() / "ubus_stub"), obj,
                                           str(node.root / "sim/objects" / obj)],
                                          env=node.env, stderr=subprocess.DEVNULL))
            wait_for(lambda: obj in node.run("ubus", "list").stdout, what=f"object {obj}")
        yield node
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait(timeout=10)


def test_ubus_stubs_answer_the_daemons_command_lines(bus):
    calls = [("orvane-discovery", "relist", None, {}), ("orvane-discovery", "status", None, {}),
             ("trafficd", "hw", None, {"hw": {}}),
             ("service", "event", '{"type":"config.change","data":{"package":"wireless"}}', {})]
    for obj, method, args, reply in calls:
        r = bus.run("ubus", "call", obj, method, *([args] if args else []))
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout) == reply
    log = (bus.root / "sim" / "objects" / "service" / "calls.log").read_text()
    assert log.startswith("event ") and '"package":"wireless"' in log


# A file as written by hand: comments, blank lines and every quoting style.
HAND_WRITTEN = (
    "# settings of the test package\n"
    "\n"
    "config section 's'\n"
    "\toption quoted 'v 1'   # trailing comment\n"
    "\toption double \"v2\"\n"
    "\toption bare v3\n"
    "\tlist many 'a'\n"
    "\n"
    "# the end\n"
)


@pytest.mark.parametrize("assignment", ["pkg.s.quoted=v 1", "pkg.s.double=v2", "pkg.s.bare=v3", "pkg.s=section"])
def test_setting_a_value_it_already_has_leaves_the_file_as_it_was(node, assignment):
    node.uci("pkg", HAND_WRITTEN)
    assert node.run("uci", "set", assignment).returncode == 0
    assert node.run("uci", "changes", "pkg").stdout == ""
    r = node.run("uci", "commit", "pkg")
    assert r.returncode == 0, r.stderr
    assert (node.root / "etc" / "config" / "pkg").read_bytes() == HAND_WRITTEN.encode()


def test_a_changed_value_is_staged_and_committed(node):
    node.uci("pkg", HAND_WRITTEN)
    assert node.run("uci", "set", "pkg.s.bare=v4").returncode == 0
    assert node.run("uci", "changes", "pkg").stdout == "pkg.s.bare='v4'\n"
    assert (node.root / "tmp" / ".uci" / "pkg").exists()
    assert node.run("uci", "commit", "pkg").returncode == 0
    assert node.run("uci", "get", "pkg.s.bare").stdout == "v4\n"
    assert "option bare 'v4'" in (node.root / "etc" / "config" / "pkg").read_text()


def private_mounts():
    """unshare's options for a mount namespace of this test's own; None where none can be made."""
    options = ["--mount"] if os.getuid() == 0 else ["--user", "--map-root-user", "--mount"]
    probe = subprocess.run(["unshare", *options, "true"], capture_output=True)
    return options if probe.returncode == 0 else None


def test_a_nodes_uci_reads_neither_the_hosts_nor_another_nodes_staged_changes():
    """The host's staging folder /tmp/.uci is written only inside a mount
    namespace whose /tmp is a tmpfs of its own, so the nodes live outside /tmp."""
    options = private_mounts()
    if options is None:
        pytest.skip("no mount namespace can be made here")
    if not os.access(bin_dir().parent, os.W_OK):
        pytest.skip(f"{bin_dir().parent}, where the nodes would live, is not writable")
    for needed in (bin_dir().parent, LAUNCHER.openwrt_dir()):
        if Path(needed).resolve().is_relative_to("/tmp"):
            pytest.skip(f"{needed} is under /tmp, which the private /tmp would hide")
    base = Path(tempfile.mkdtemp(prefix="uci-staging-", dir=bin_dir().parent))
    try:
        node, other = Node(base / "node"), Node(base / "other")
        for n in (node, other):
            n.uci("pkg", "config section 's'\n\toption o 'committed'\n")
        assert other.run("uci", "set", "pkg.s.o=other").returncode == 0
        plain_cli = [str(LAUNCHER.openwrt_dir() / "bin" / "uci"), "-c", str(node.root / "etc" / "config"),
                     "-t", str(node.root / "tmp" / ".uci")]
        script = ("mount -t tmpfs none /tmp && mkdir /tmp/.uci && printf \"pkg.s.o='host'\\n\" >/tmp/.uci/pkg && "
                  f"{shlex.quote(str(node.root / 'sbin' / 'uci'))} get pkg.s.o && "
                  f"{shlex.join(plain_cli)} get pkg.s.o")
        r = subprocess.run(["unshare", *options, "/bin/sh", "-c", script], capture_output=True, text=True,
                           env=node.env, timeout=30)
        assert r.returncode == 0, r.stderr
        # The node's uci reads its own file only; the bare CLI would replay the host's change.
        assert r.stdout.split("\n") == ["committed", "host", ""]
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_bind_me_binds_only_the_node_the_binding_was_made_for(node):
    node.uci("bind", "config global 'info'\n\toption status '0'\n\toption record '0'\n")
    (node.root / "sim" / "hw" / "bdata").write_text("SN=SIM0001\n")
    assert node.tool("sbin/bind_client.sh", "bind_me", "SIM-SIM0002", "sig", "5").returncode == 0
    assert node.run("uci", "get", "bind.info.status").stdout == "0\n"
    assert node.tool("sbin/bind_client.sh", "bind_me", "SIM-SIM0001", "sig", "5", "eu", "srv").returncode == 0
    assert [node.run("uci", "get", f"bind.info.{k}").stdout for k in ("status", "record")] == ["1\n", "5\n"]
    assert node.calls("bind_client.sh")[-1] == ["bind_me", "SIM-SIM0001", "sig", "5", "eu", "srv"]


def test_eno_action_writes_the_document_then_the_done_flag(node):
    (node.root / "sim" / "hw" / "br-lan.mac").write_text("02:56:4e:02:00:01\n")
    out, done = node.root / "tmp" / "eno_output.json", node.root / "tmp" / "eno_is_done"
    (node.root / "tmp").mkdir(exist_ok=True)
    assert node.run("/bin/sh", node.root / "usr/sbin/eno_action.sh", "get_re_info").returncode == 0
    assert json.loads(out.read_text()) == {"mac": "02:56:4e:02:00:01", "model": "VN-SIM", "eno": 1}
    assert done.exists()

    done.unlink()
    (node.root / "sim" / "eno").mkdir()
    (node.root / "sim" / "eno" / "re_info.json").write_text('{"a":\n1}\n')
    (node.root / "sim" / "eno" / "delay").write_text("1\n")
    assert node.run("/bin/sh", node.root / "usr/sbin/eno_action.sh", "get_re_info").returncode == 0
    assert out.read_text() == '{"a":\n1}\n'
    wait_for(done.exists, timeout_s=10, what="the done flag after the delay")
    assert node.run("/bin/sh", node.root / "usr/sbin/eno_action.sh", "radar_opt").returncode == 0
    assert node.calls("eno_action.sh")[-1] == ["radar_opt"]
