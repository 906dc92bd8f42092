"""The mesh's wiring for the launcher: each node's topology facts (its
BSSIDs, name, uplink and parent), re-wiring a running mesh, and the CAP's
tree as users think of it, printed or drawn.

    mesh uplink RE wired|wireless:PARENT [--dir D]
    mesh topo [--dir D] [--svg FILE]
"""

import json
import subprocess
from pathlib import Path

# The further band groups a node's facts may list (collect_topo_info.sh).
BANDS = ("5gh", "game", "6g", "mlo_2g", "mlo_5g", "mlo_5gh", "mlo_6g")


def node_bssid(node, radio):
    """The BSSID of a node's radio: its LAN MAC with the last octet 02
    (2.4 GHz) or 03 (5 GHz)."""
    return node["mac"][:-2] + {"2g": "02", "5g": "03"}[radio]


def uplink_mac(node, nodes):
    """What the node sees of its parent: the parent's backhaul BSSID over a
    wireless link, the parent's LAN MAC over a wire, nothing on the CAP."""
    parent = next((n for n in nodes if n["name"] == node["parent"]), None)
    if node["role"] == "cap" or parent is None:
        return ""
    return parent["bh_mac"] if node["uplink"] == "wireless" else parent["mac"]


def read_facts(root):
    path = Path(root) / "sim" / "hw" / "topo"
    facts = {}
    if path.exists():
        for line in path.read_text().splitlines():
            key, sep, value = line.partition("=")
            if sep:
                facts[key] = value
    return facts


def write_facts(root, node, nodes, bands=None):
    """The node's facts for collect_topo_info.sh and the topology monitor;
    the band list is kept unless bands is given."""
    hw = Path(root) / "sim" / "hw"
    hw.mkdir(parents=True, exist_ok=True)
    old = read_facts(root)
    facts = {
        "name": node["name"],
        "bssid_2g": node_bssid(node, "2g"),
        "bssid_5g": node_bssid(node, "5g"),
        "uplink_mac": uplink_mac(node, nodes),
        "bands": " ".join(bands) if bands is not None else old.get("bands", ""),
    }
    tmp = hw / "topo.tmp"
    tmp.write_text("".join(f"{k}={v}\n" for k, v in facts.items()))
    tmp.replace(hw / "topo")
    (hw / "uplink").write_text(f"{node['uplink']} {node['parent']}\n")
    topomon = Path(root) / "tmp" / "run" / "topomon"
    topomon.mkdir(parents=True, exist_ok=True)
    (topomon / "backhauls").write_text("1\n" if node["uplink"] == "wired" else "2\n")


def below(parents, node, name):
    """True when node hangs (at any depth) below name, or is name; parents
    maps a node to its parent's name, a missing node hanging below the CAP."""
    seen = set()
    while node and node != "cap" and node not in seen:
        if node == name:
            return True
        seen.add(node)
        node = parents.get(node, "cap")
    return False


def parse_uplink(link, name, names, parents=None):
    """"wired", "wired:PARENT" or "wireless:PARENT" -> (kind, parent). A
    parent below the node (parents: node -> its parent) would make a loop."""
    kind, _, parent = link.partition(":")
    if kind not in ("wired", "wireless"):
        raise ValueError(f"--uplink {name}: expected wired or wireless:PARENT")
    parent = parent or "cap"
    if parent not in names or parent == name:
        raise ValueError(f"--uplink {name}: unknown parent '{parent}'")
    if parents and below(parents, parent, name):
        raise ValueError(f"--uplink {name}: {parent} is below {name}, which would make a loop")
    return kind, parent


def rewire(state, name, link):
    """Moves RE name under another parent in a running mesh; returns the
    node. The daemons notice at their next collection cycle."""
    nodes = state["nodes"]
    node = next((n for n in nodes if n["name"] == name), None)
    if node is None or node["role"] != "re":
        raise ValueError(f"no RE named '{name}'")
    parents = {n["name"]: n["parent"] for n in nodes if n["role"] == "re"}
    node["uplink"], node["parent"] = parse_uplink(link, name, [n["name"] for n in nodes], parents)
    root = Path(state["dir"]) / name / "root"
    write_facts(root, node, nodes)
    return node


def cap_tree(ubus, state):
    """The CAP's tree: [node], each {"name", "mac", "ip", "link", "hop",
    "depth", "band", "children"}, from its topo_dump."""
    cap_root = Path(state["dir"]) / "cap" / "root"
    r = ubus(cap_root, "call", "vn_info_sync_mqtt", "topo_dump")
    if r.returncode != 0:
        raise ValueError(f"topo_dump failed: {r.stderr.strip() or r.returncode}")
    dump = json.loads(r.stdout or "{}")
    by_mac = {n["mac"].lower(): n for n in state["nodes"]}

    def node(table, depth, parent_hop):
        mac = table.get("hw", "")
        try:
            ip = json.loads(table.get("description", "{}")).get("ip", "")
        except ValueError:
            ip = ""
        link = table.get("link_type", "unknown")
        hop = parent_hop + (1 if link == "wireless" else 0)
        known = by_mac.get(mac.lower(), {})
        return {"name": known.get("name", table.get("router_name", mac)), "mac": mac, "ip": ip, "link": link,
                "hop": hop, "depth": depth, "band": "5g" if link == "wireless" else "-",
                "children": [node(c, depth + 1, hop) for c in table.get("child", [])]}

    return [node(t, 1, 0) for t in dump.values()]


def out_of_step(cap_view):
    """{ip: why} of the REs the CAP's status object does not call in step."""
    marks = {}
    for n in (cap_view or {}).get("nodes", []):
        if n.get("in_step"):
            continue
        differ = [s for s, v in sorted(n.get("sections", {}).items()) if not v.get("equal")]
        marks[n.get("ip")] = "silent" if n.get("silent") else "out of step: " + (", ".join(differ) or "?")
    return marks


def tree_names(tree):
    for n in tree:
        yield n["name"]
        yield from tree_names(n["children"])


def missing(state, tree, started):
    """The REs the launcher started (started: name -> running) that the
    CAP's tree lacks."""
    placed = set(tree_names(tree))
    return [n["name"] for n in state["nodes"] if n["role"] == "re" and started(n["name"]) and n["name"] not in placed]


def tree_lines(state, tree, marks=None, absent=()):
    marks = marks or {}
    cap = state["nodes"][0]
    lines = [f"cap  {cap['ip']}  {cap['mac']}"]

    def walk(nodes, indent):
        for n in nodes:
            mark = f"  [{marks[n['ip']]}]" if n["ip"] in marks else ""
            lines.append(f"{'  ' * indent}└─ {n['name']}  {n['link']}  wireless hops {n['hop']}  depth {n['depth']}  "
                         f"band {n['band']}  {n['ip']}  {n['mac']}{mark}")
            walk(n["children"], indent + 1)

    walk(tree, 1)
    if absent:
        lines.append(f"started but not in the CAP's tree: {', '.join(absent)}")
    return lines


def rank_widths(tree):
    """The number of nodes at each depth below the CAP."""
    widths, level = [], tree
    while level:
        widths.append(len(level))
        level = [c for n in level for c in n["children"]]
    return widths


def tree_dot(state, tree, marks=None, absent=()):
    """A tree wider than deep is drawn left to right, so that a wide rank (32
    REs under the CAP) grows the drawing's height, not its width; a deep one
    top down."""
    marks = marks or {}
    cap = state["nodes"][0]
    widths = rank_widths(tree)
    rankdir = "LR" if max(widths, default=0) > len(widths) else "TB"
    out = ["digraph mesh {", f"  rankdir={rankdir};", "  node [shape=box, style=rounded, fontname=\"sans\"];",
           f"  \"cap\" [label=\"cap\\n{cap['ip']}\"];"]

    def walk(parent, nodes):
        for n in nodes:
            mark = marks.get(n["ip"])
            extra = f"\\n{mark}" if mark else ""
            colour = ", color=red, fontcolor=red" if mark else ""
            out.append(f"  \"{n['name']}\" [label=\"{n['name']}\\n{n['ip']}\\nwireless hops {n['hop']}{extra}\"{colour}];")
            style = "dashed" if n["link"] == "wireless" else "solid"
            out.append(f"  \"{parent}\" -> \"{n['name']}\" [label=\"{n['link']} {n['band']}\", style={style}];")
            walk(n["name"], n["children"])

    walk("cap", tree)
    for name in absent:
        out.append(f"  \"{name}\" [label=\"{name}\\nnot in the CAP's tree\", style=\"rounded,dashed\", color=grey];")
    out.append("}")
    return "\n".join(out) + "\n"


def show(ubus, state, svg=None, cap_view=None, started=lambda name: True):
    """Prints the tree, REs out of step marked (from cap_view, the CAP's
    status object) and started REs it lacks listed; with svg, draws it into
    that file with graphviz."""
    tree = cap_tree(ubus, state)
    marks = out_of_step(cap_view)
    absent = missing(state, tree, started)
    print("\n".join(tree_lines(state, tree, marks, absent)))
    if svg:
        r = subprocess.run(["dot", "-Tsvg", "-o", str(svg)], input=tree_dot(state, tree, marks, absent), text=True,
                           capture_output=True)
        if r.returncode != 0:
            raise ValueError(f"dot failed: {r.stderr.strip()}")
        print(f"drawn into {svg}")
    return tree
