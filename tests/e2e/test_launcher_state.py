"""The launcher's own bookkeeping, without a mesh: uplinks that would make a
loop are refused, `down` ends only the processes it started (a PID counts
with its start time), a stale mesh.json does not block `up`, its usage texts,
and the tree drawing's size at 32 REs."""

import argparse
import json
import re
import subprocess
import sys

import pytest

from conftest import LAUNCHER, REPO, Mesh, launcher_module

sys.path.insert(0, str(REPO / "sim" / "mesh"))
import topo_view  # noqa: E402

MESH = launcher_module()


def plan(*uplinks, res=3):
    args = argparse.Namespace(res=res, uplink=list(uplinks), product=None, mesh_version=None)
    return MESH.plan_nodes(args, "127.0.0")


@pytest.mark.parametrize("uplinks", [
    ["re1=wired:re2", "re2=wired:re1"],
    ["re1=wireless:re3", "re2=wired:re1", "re3=wired:re2"],
])
def test_up_refuses_an_uplink_loop(uplinks):
    with pytest.raises(MESH.MeshError, match="loop"):
        plan(*uplinks)


def test_uplink_refuses_a_parent_below_the_node_and_takes_one_beside_it(tmp_path):
    nodes = plan("re2=wired:re1", "re3=wireless:re2")
    state = {"dir": str(tmp_path), "nodes": nodes}
    for bad in ("wired:re2", "wireless:re3"):
        with pytest.raises(ValueError, match="loop"):
            topo_view.rewire(state, "re1", bad)
    assert [n["parent"] for n in nodes] == ["", "cap", "re1", "re2"]
    moved = topo_view.rewire(state, "re3", "wired:re1")
    assert (moved["uplink"], moved["parent"]) == ("wired", "re1")


@pytest.fixture
def stranger():
    """A process the launcher did not start."""
    proc = subprocess.Popen(["sleep", "60"], start_new_session=True)
    yield proc
    proc.kill()
    proc.wait()


def write_state(workdir, entries):
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "mesh.json").write_text(json.dumps({"dir": str(workdir), "nodes": [], "pids": entries}))


@pytest.mark.parametrize("record", [
    lambda pid: {"pid": pid, "what": "re1 daemon", "start": MESH.start_time(pid) + 1},  # the PID was reused
    lambda pid: {"pid": pid, "what": "re1 daemon"},  # no start time: nothing to tell it by
])
def test_down_leaves_a_process_that_now_holds_a_recorded_pid_alone(tmp_path, stranger, record):
    write_state(tmp_path / "m", [record(stranger.pid)])
    r = Mesh(tmp_path / "m").run("down")
    assert "is down" in r.stdout
    assert stranger.poll() is None, "down ended a process it did not start"
    assert not (tmp_path / "m" / "mesh.json").exists()


def test_a_recorded_process_counts_with_its_start_time(stranger):
    assert MESH.ours(MESH.process_record(stranger.pid, "broker"))
    assert not MESH.ours({"pid": stranger.pid, "what": "broker", "start": 1})


def test_a_stale_mesh_json_does_not_block_up_but_a_running_mesh_does(tmp_path, stranger):
    workdir = tmp_path / "m"
    write_state(workdir, [{"pid": stranger.pid, "what": "broker", "start": 1}])
    assert MESH.stale_state(workdir)
    write_state(workdir, [MESH.process_record(stranger.pid, "broker")])
    assert not MESH.stale_state(workdir)
    r = Mesh(workdir).run("up", "--res", "0", check=False)
    assert r.returncode == 1 and "already runs" in r.stderr
    assert stranger.poll() is None


def test_up_leaves_a_folder_it_did_not_make_alone(tmp_path):
    (tmp_path / "cap").mkdir()
    (tmp_path / "cap" / "notes").write_text("mine")
    r = Mesh(tmp_path).run("up", "--res", "0", check=False)
    assert r.returncode == 1 and "did not make" in r.stderr
    assert (tmp_path / "cap" / "notes").read_text() == "mine"


def mesh_cli(*args):
    return subprocess.run(["/usr/bin/python3", str(LAUNCHER), *args], capture_output=True, text=True, timeout=30)


def test_help_shows_every_command_and_a_bad_up_shows_ups_usage():
    out = mesh_cli("--help").stdout
    for command in ("up", "status", "down", "restart", "stop", "env", "uplink", "topo", "tools", "candidate", "air"):
        assert re.search(rf"^\s+mesh {command}\b", out, re.M), command
    for option in ("--res", "--uplink", "--mesh-version", "--log-level", "--watch", "--svg", "--no-wait"):
        assert option in out, option
    r = mesh_cli("up", "--res", "33")
    assert r.returncode == 2 and "usage: mesh up" in r.stderr and "--res must be between 0 and 32" in r.stderr


def star(nodes):
    return [{"name": n["name"], "mac": n["mac"], "ip": n["ip"], "link": "wired", "hop": 0, "depth": 1,
             "band": "-", "children": []} for n in nodes[1:]]


def chain(nodes):
    tree = star(nodes)
    for parent, child in zip(tree, tree[1:]):
        parent["children"] = [child]
    return tree[:1]


@pytest.mark.parametrize("shape", [star, chain])
def test_the_drawing_of_32_res_fits_2000_px_in_width(shape):
    """The launcher's own drawing (as `mesh topo --svg` draws it) of 32 REs
    all under the CAP or each under the one before, without a mesh of 32 REs."""
    nodes = plan(res=32)
    tree = shape(nodes)
    marks = {nodes[5]["ip"]: "out of step: wifi"}
    dot = topo_view.tree_dot({"nodes": nodes}, tree, marks, ["re33"])
    svg = subprocess.run(["dot", "-Tsvg"], input=dot, capture_output=True, text=True, check=True).stdout
    width = int(re.search(r'<svg width="(\d+)pt"', svg).group(1))
    assert width * 4 / 3 <= 2000, f"{width} pt wide"
    assert "out of step: wifi" in svg and "not in the CAP&#39;s tree" in svg
