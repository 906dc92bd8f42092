"""Firmware scripts the daemon starts, seen from the outside: a script past
its time limit ends with everything it started, so does one under way when
the daemon is stopped, and no script holds a descriptor of the daemon."""

import json
import os
import signal
from pathlib import Path

import pytest

from conftest import module_mesh, run_on, wait_for

SMART_LIMIT_S = 5


@pytest.fixture(scope="module")
def workers_mesh(tmp_path_factory):
    yield from module_mesh(tmp_path_factory, "workers", "--res", "2")


def node_processes(mesh, node):
    """pid -> command line of every process that runs in the node's root."""
    marker = b"VN_SYSROOT=" + str(mesh.root(node)).encode() + b"\0"
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if marker not in (entry / "environ").read_bytes() + b"\0":
                continue
            stat = (entry / "stat").read_text()
            if stat.rsplit(") ", 1)[-1].startswith("Z"):
                continue
            found[int(entry.name)] = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
    return found


def script_and_child(mesh, node, script):
    """The pids of the running script and of its sleep (the stubs' slowness), or None."""
    procs = node_processes(mesh, node)
    scripts = [pid for pid, argv in procs.items() if any(a.endswith(script.encode()) for a in argv)]
    sleeps = [pid for pid, argv in procs.items() if argv[:1] in ([b"sleep"], [b"/bin/sleep"])
              and any(ppid(pid) == s for s in scripts)]
    return (scripts[0], sleeps[0]) if scripts and sleeps else None


def ppid(pid):
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[-1].split()[1])
    except OSError:
        return -1


def descriptors(pid):
    """fd number -> what it names (a path, socket:[N], pipe:[N])."""
    out = {}
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            out[int(fd.name)] = os.readlink(fd)
        except OSError:
            pass
    return out


def gone(pids):
    return not any(Path(f"/proc/{pid}").exists() and not Path(f"/proc/{pid}/stat").read_text()
                   .rsplit(") ", 1)[-1].startswith("Z") for pid in pids)


def slow(mesh, node, tool, seconds=60):
    path = mesh.root(node) / "sim" / "slow" / tool
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"{seconds}\n")
    return path


def test_a_script_past_its_limit_ends_with_its_children_and_holds_nothing_of_the_daemon(workers_mesh):
    mesh = workers_mesh
    flag = slow(mesh, "re1", "thrifttunnel")
    r = mesh.ubus("cap", "call", "vn_info_sync_mqtt", "send_smart", json.dumps({"msg": "slow"}))
    assert r.returncode == 0, r.stderr
    wait_for(lambda: script_and_child(mesh, "re1", "thrifttunnel"), timeout_s=15, what="thrifttunnel running on re1")
    pids = script_and_child(mesh, "re1", "thrifttunnel")
    daemon = set(descriptors(mesh.daemon_pid("re1")).values())
    for pid in pids:
        held = {fd: what for fd, what in descriptors(pid).items() if fd > 2}
        shared = {fd: what for fd, what in held.items() if what in daemon or what.startswith("socket:")}
        assert not shared, f"{pid} holds {shared} of the daemon's"
    # The daemon kills the script at its limit, and the sleep it started with it.
    wait_for(lambda: gone(pids), timeout_s=SMART_LIMIT_S + 10, what="thrifttunnel and its sleep ended")
    flag.unlink()


def test_a_daemon_stopped_during_an_apply_leaves_no_script_behind(workers_mesh):
    mesh = workers_mesh
    flag = slow(mesh, "re2", "vnwhc_info_sync.sh")
    r = run_on(mesh, "cap", "vn_wifi_apply", "ssid_2g=VN-WORKERS")
    assert r.returncode == 0, r.stderr
    wait_for(lambda: script_and_child(mesh, "re2", "vnwhc_info_sync.sh"), timeout_s=30,
             what="the Wi-Fi apply running on re2")
    pids = script_and_child(mesh, "re2", "vnwhc_info_sync.sh")
    daemon = mesh.daemon_pid("re2")
    os.kill(daemon, signal.SIGTERM)  # as the service manager stops it: the daemon alone, not its group
    wait_for(lambda: gone([daemon]), timeout_s=15, what="re2's daemon ended")
    wait_for(lambda: gone(pids), timeout_s=5, what="the apply script and its sleep ended with the daemon")
    flag.unlink()
    mesh.run("restart", "re2")
