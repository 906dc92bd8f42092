"""RE log lines on the CAP: each RE's real syslog-ng hands the daemon its
local7 and kernel lines that carry a JSON object, and the CAP's logger puts
them into the CAP's own log (through the CAP's syslog-ng)."""

import json
import os
import subprocess

import pytest

from conftest import module_mesh, untimed, wait_for

SNIPPET = "etc/syslog-ng.d/vn_info_sync_mqtt.conf"


@pytest.fixture(scope="module")
def relay_mesh(tmp_path_factory):
    yield from module_mesh(tmp_path_factory, "log_relay", "--res", "2", "--log-level", "7")


def log_on(mesh, node, priority, tag, text, socket="dev/log"):
    """util-linux logger on the node's syslog-ng socket, as a program of the node logs."""
    subprocess.run(["/usr/bin/logger", "-u", str(mesh.root(node) / socket), "-p", priority, "-t", tag, text],
                   check=True, timeout=10)


def cap_log(mesh):
    path = mesh.root("cap") / "sim" / "syslog"
    return path.read_text(errors="replace") if path.exists() else ""


def wait_on_cap(mesh, line):
    wait_for(lambda: line in untimed(cap_log(mesh)), timeout_s=15, what=f"'{line}' in the CAP's log")


def test_a_local7_json_line_reaches_the_caps_log_with_the_re_program_tag(relay_mesh):
    log_on(relay_mesh, "re1", "local7.info", "statd", '{"a":1}')
    wait_on_cap(relay_mesh, 're.statd local7.info {"a":1}')
    log_on(relay_mesh, "re1", "local7.err", "wifid", '{"b":[1,2]}', socket="sim/kmsg")
    wait_on_cap(relay_mesh, 're.kernel local7.err {"b":[1,2]}')


def test_lines_without_a_brace_or_of_another_facility_stay_on_the_re(relay_mesh):
    marker = json.dumps({"marker": "after-the-others"})
    log_on(relay_mesh, "re1", "local7.info", "statd", "no json here")
    log_on(relay_mesh, "re1", "daemon.info", "statd", '{"daemon":1}')
    log_on(relay_mesh, "re1", "local7.info", "statd", marker)
    # syslog-ng, the daemon and the CAP keep the order: the marker comes last.
    wait_on_cap(relay_mesh, f"re.statd local7.info {marker}")
    text = cap_log(relay_mesh)
    assert "no json here" not in text and '{"daemon":1}' not in text
    re_log = (relay_mesh.root("re1") / "sim" / "syslog").read_text()
    assert "statd local7.info no json here" in re_log and 'statd daemon.info {"daemon":1}' in re_log


def test_two_lines_in_one_write_become_two_messages(relay_mesh):
    # One message with a line break: syslog-ng writes both lines into the pipe at once.
    log_on(relay_mesh, "re2", "local7.info", "statd", '{"first":1}\nre.second notice {"second":2}')
    wait_on_cap(relay_mesh, 're.statd local7.info {"first":1}')
    wait_on_cap(relay_mesh, 're.second local7.notice {"second":2}')
    sent = [line for line in relay_mesh.log("cap").splitlines()
            if '"method":"re_log"' in line and ("first" in line or "second" in line)]
    assert len(sent) == 2, sent


def test_a_stopped_re_takes_its_snippet_away_and_forwards_nothing_more(relay_mesh):
    root = relay_mesh.root("re2")
    assert (root / SNIPPET).exists()
    reloads = (root / "sim" / "calls" / "syslog-ng").read_text().count("reload")
    relay_mesh.run("stop", "re2")
    assert not (root / SNIPPET).exists()
    assert (root / "sim" / "calls" / "syslog-ng").read_text().count("reload") == reloads + 1
    log_on(relay_mesh, "re2", "local7.info", "statd", '{"while":"stopped"}')
    relay_mesh.run("restart", "re2")
    assert (root / SNIPPET).exists()
    log_on(relay_mesh, "re2", "local7.info", "statd", '{"after":"restart"}')
    wait_on_cap(relay_mesh, 're.statd local7.info {"after":"restart"}')
    assert '{"while":"stopped"}' not in cap_log(relay_mesh)
    assert "Error opening" not in (root / "sim" / "syslog").read_text()


def test_a_64_kib_line_reaches_the_cap_in_pieces_that_each_keep_the_programs_tag_and_level(relay_mesh):
    """The node's own logger (BusyBox's) sends the line whole; the RE reads it
    in pieces, and each goes to the CAP's logger as a line of statd's. The
    broker's budget of relayed lines per RE may refuse the later pieces of such
    a burst: those that arrive must each be a whole line of statd's."""
    # Just within syslog-ng's own bound (log-msg-size, 64 KiB with the header).
    numbers = (64 * 1024 - 256) // 8
    body = "".join(f"{i:07d}," for i in range(numbers))
    text = '{"big":"' + body + '"}'
    root = relay_mesh.root("re1")
    env = dict(os.environ, VN_SYSROOT=str(root),
               PATH=":".join([str(root / d) for d in ("usr/sbin", "usr/bin", "sbin", "bin")] + [os.environ["PATH"]]))
    subprocess.run([str(root / "usr" / "bin" / "logger"), "-t", "statd", "-p", "local7.info", text],
                   check=True, timeout=10, env=env)
    prefix = "re.statd local7.info "

    def pieces():
        return [line for line in untimed(cap_log(relay_mesh)) if "0000001," in line or ",00" in line]
    wait_for(lambda: len(pieces()) >= 2, timeout_s=20, what="the line's first pieces")
    settled = []
    wait_for(lambda: settled.append(len(pieces())) or settled[-3:] == [settled[-1]] * 3, timeout_s=20,
             what="no more pieces")
    got = pieces()
    assert all(line.startswith(prefix) for line in got), [line[:60] for line in got if not line.startswith(prefix)]
    bodies = [line[len(prefix):] for line in got]
    assert text.startswith(bodies[0])
    at = 0
    for b in bodies:  # in the line's order, each a run of it
        at = text.index(b, at) + len(b)
