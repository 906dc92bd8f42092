"""The launcher writes every UCI section that the daemon reads or writes by
name, on every node, so that the sim exercises what a router's UCI holds."""

import argparse
import re

from conftest import REPO, launcher_module

PACKAGE = r"[a-z_]+"
NAME = r"[A-Za-z0-9_]+"
# The ways the daemon names a section: "package.section.option" (commands,
# comments), uci_get_option("package", "section", ...) and
# uci_set_option(owner, "package", "section", ...).
NAMED = [
    re.compile(rf"\b({PACKAGE})\.({NAME})\.{NAME}\b"),
    re.compile(rf'uci_get_option\("({PACKAGE})", "({NAME})"'),
    re.compile(rf'uci_set_option\([^,]+, "({PACKAGE})", "({NAME})"'),
]


def daemon_sections(packages):
    """(package, section) pairs the daemon's sources name, for the packages
    the launcher knows (others, such as a version file, are no UCI package
    of /etc/config)."""
    found = set()
    for path in (REPO / "src").rglob("*"):
        if path.suffix not in (".cpp", ".h"):
            continue
        text = path.read_text()
        for pattern in NAMED:
            for package, section in pattern.findall(text):
                if package in packages:
                    found.add((package, section))
    return found


def test_every_section_the_daemon_names_is_written_on_every_node():
    mesh = launcher_module()
    args = argparse.Namespace(res=2, uplink=None, product=None, mesh_version=None)
    nodes = mesh.plan_nodes(args, "127.0.0")
    written = {}
    for node in nodes:
        for package, sections in mesh.node_uci(node, nodes[0], "key").items():
            named = {name for _, name, _ in sections if name}
            written.setdefault(package, []).append((node["name"], named))
    wanted = daemon_sections(written)
    # The sources name these in many places; seeing them shows the scan works.
    assert {("devicelist", "settings"), ("vessun", "common"), ("misc", "features")} <= wanted
    missing = [f"{package}.{section} on {node}" for package, section in sorted(wanted)
               for node, named in written[package] if section not in named]
    assert not missing, "the launcher does not write: " + ", ".join(missing)
