"""Each node's bus at ubusd's own default socket (/var/run/ubus/ubus.sock in
the node root), a bus that comes up only after the daemon, and a bus of older
firmware at /var/run/ubus.sock."""

import subprocess
import time

import pytest

from conftest import launcher_module, module_mesh, wait_for

LAUNCHER = launcher_module()


@pytest.fixture(scope="module")
def bus_mesh(tmp_path_factory):
    yield from module_mesh(tmp_path_factory, "bus_socket", "--res", "1")


def log_since(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


def restart_without_bus(mesh, name):
    """Stops the node's daemon and bus, starts the daemon alone; returns the
    launcher's state and where the daemon's new log lines begin."""
    state = LAUNCHER.load_state(mesh.dir)
    node = LAUNCHER.find_node(state, name)
    LAUNCHER.stop_daemon(state, node)
    for entry in [p for p in state["pids"] if p["what"] == f"{name} bus"]:
        LAUNCHER.end_group(entry)
        state["pids"].remove(entry)
    log = mesh.dir / name / "daemon.log"
    offset = log.stat().st_size
    pid = LAUNCHER.start_daemon(mesh.dir, node, state["log_level"])
    state["pids"].append(LAUNCHER.process_record(pid, f"{name} daemon"))
    LAUNCHER.save_state(mesh.dir, state)
    wait_for(lambda: "Failed to connect to ubus at" in log_since(log, offset), what="the daemon up without its bus")
    return state, offset


def start_bus(mesh, state, name, cmd):
    pid = LAUNCHER.start(cmd, mesh.dir / name / "ubusd.log", LAUNCHER.node_env(mesh.root(name)))
    state["pids"].append(LAUNCHER.process_record(pid, f"{name} bus"))
    LAUNCHER.save_state(mesh.dir, state)


def test_every_object_is_up_at_the_default_socket(bus_mesh):
    for name, row in bus_mesh.status().items():
        root = bus_mesh.root(name)
        assert (root / "var/run/ubus/ubus.sock").is_socket(), name
        assert not (root / "var/run/ubus.sock").exists(), name
        assert row["object"], name


def test_object_comes_up_once_a_late_bus_does(bus_mesh):
    state, offset = restart_without_bus(bus_mesh, "re1")
    time.sleep(5)
    root = bus_mesh.root("re1")
    start_bus(bus_mesh, state, "re1", LAUNCHER.ubusd_command(root))
    wait_for(lambda: LAUNCHER.object_answers(root), timeout_s=15, what="re1's object")
    assert f"Connected to ubus at {root}/var/run/ubus/ubus.sock" in log_since(bus_mesh.dir / "re1" / "daemon.log", offset)


def test_older_firmwares_socket_is_used_where_only_it_exists(bus_mesh):
    state, _ = restart_without_bus(bus_mesh, "re1")
    legacy = bus_mesh.root("re1") / "var" / "run" / "ubus.sock"
    ubus = LAUNCHER.openwrt_dir() / "bin" / "ubus"
    start_bus(bus_mesh, state, "re1", [LAUNCHER.openwrt_dir() / "sbin" / "ubusd", "-s", legacy])

    def answers():
        r = subprocess.run([str(ubus), "-s", str(legacy), "-t", "2", "call", "vn_info_sync_mqtt", "log_level", "{}"],
                           capture_output=True, timeout=10)
        return r.returncode == 0

    wait_for(answers, timeout_s=15, what="re1's object on /var/run/ubus.sock")
