"""The air between the nodes of a simulated mesh: what each node's 2.4 GHz
scan hears. Every node hears every other node's 2.4 GHz BSS (its BSSID, its
SSID and its current channel, all from that node's root and UCI), the
nearer nodes of the plan stronger. The files are rewritten whole, so that a
scan under way never reads half of one."""

import os
import subprocess
from pathlib import Path

from topo_view import node_bssid

DEFAULT_IFNAME_2G = "wl1"
DEFAULT_CHANNEL_2G = "6"  # what the channel script reports without a setting


def node_uci(root, env, key):
    """A value as the node's own uci tool reads it; None when missing."""
    r = subprocess.run([str(Path(root) / "sbin" / "uci"), "-q", "get", key], capture_output=True, text=True,
                       env=env, timeout=20)
    return r.stdout.rstrip("\n") if r.returncode == 0 else None


def radio_view(node, root, env):
    """(interface, BSSID, SSID, channel) of the node's 2.4 GHz front haul.
    The BSSID is the interface's address (sim/hw/IFNAME.mac, written here
    once unless something wrote it before)."""
    ifname = node_uci(root, env, "misc.wireless.ifname_2G") or DEFAULT_IFNAME_2G
    mac_file = Path(root) / "sim" / "hw" / f"{ifname}.mac"
    if not mac_file.exists():
        mac_file.write_text(node_bssid(node, "2g") + "\n")
    bssid = mac_file.read_text().split()[0].lower()
    ssid = node_uci(root, env, f"wireless.{ifname}.ssid") or ""
    channel = node_uci(root, env, "wireless.radio0.channel") or DEFAULT_CHANNEL_2G
    return ifname, bssid, ssid, channel


def signal_dbm(i, j):
    """Neighbours in the plan are heard better than far ones; never below -90."""
    return max(-40 - 6 * abs(i - j), -90)


def replace_file(path, text):
    tmp = path.with_name(f".{path.name}.tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def write_scans(nodes, root_of, env_of):
    """Rewrites sim/hw/scan/IFNAME of every node from the nodes' current
    settings. root_of(node) and env_of(root) give a node's root and the
    environment its tools run in."""
    views = []
    for node in nodes:
        root = root_of(node)
        views.append((root, radio_view(node, root, env_of(root))))
    for i, (root, (ifname, _, _, _)) in enumerate(views):
        lines = [f"{bssid} {ssid} {channel} {signal_dbm(i, j)}\n"
                 for j, (_, (_, bssid, ssid, channel)) in enumerate(views) if j != i]
        scan_dir = Path(root) / "sim" / "hw" / "scan"
        scan_dir.mkdir(parents=True, exist_ok=True)
        replace_file(scan_dir / ifname, "".join(lines))


def enable_channel_adjust(root, env):
    """The channel script reports the 2.4 GHz channel adjustment as on."""
    uci = str(Path(root) / "sbin" / "uci")
    subprocess.run([uci, "set", "vessun.common.ch2g_adj_en=1"], check=True, env=env, timeout=20)
    subprocess.run([uci, "commit", "vessun"], check=True, env=env, timeout=20)
