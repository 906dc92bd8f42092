"""The launcher's part for the relayed services: IPTV ports and wired
neighbours, and the RE's binding burst.

    --iptv PORTS:VLAN   IPTV on the CAP's LAN ports PORTS (lanN, comma separated)
                        with VLAN; every node then has its mesh IPTV switch on
    --port RE=lanN      the CAP's LAN port a wired RE's uplink is plugged into
                        (default: lanN for reN)
    --bind-loop NODE    starts NODE's daemon with -b (fast descriptions while unbound)

The CAP's kernel table of wired neighbours, ROOT/proc/enid/neighbor_info, gets
one line "eth0.N MAC" for each RE wired to the CAP, eth0.N being the interface
of its port lanN in port_map.
"""

import re


class SetupError(Exception):
    pass


LAN_PORT = re.compile(r"lan([1-9][0-9]?)$")
LAN_PORTS_MIN = 4


def add_up_arguments(up):
    up.add_argument("--iptv", metavar="PORTS:VLAN", help="IPTV on the CAP's LAN ports PORTS (lanN,...) with VLAN")
    up.add_argument("--port", action="append", metavar="RE=lanN", help="the CAP's LAN port of a wired RE")
    up.add_argument("--bind-loop", action="append", metavar="NODE", help="start NODE's daemon with -b")


def port_number(port, what):
    m = LAN_PORT.match(port)
    if not m:
        raise SetupError(f"{what}: expected a LAN port lanN, got '{port}'")
    return int(m.group(1))


def parse_iptv(text):
    ports, sep, vlan = (text or "").rpartition(":")
    if not text:
        return None
    if not sep or not ports:
        raise SetupError(f"--iptv expects PORTS:VLAN, got '{text}'")
    if not vlan.isdigit() or int(vlan) > 4094:
        raise SetupError(f"--iptv: VLAN must be 0..4094, got '{vlan}'")
    names = ports.split(",")
    for name in names:
        port_number(name, "--iptv")
    return {"ports": names, "vlan": int(vlan)}


def plan(args, nodes, parse_assignments):
    """Adds to each node what this module writes: "port" (wired REs of the
    CAP), "iptv" (every node, None when off), "bind_loop"; and to the CAP its
    "neighbors" [(ifname, mac)] and the number of LAN ports it has."""
    names = [n["name"] for n in nodes]
    ports = parse_assignments(args.port, "port")
    for name, port in ports.items():
        node = next((n for n in nodes if n["name"] == name), None)
        if node is None or node["role"] != "re":
            raise SetupError(f"--port: no RE named '{name}' (nodes: {', '.join(names)})")
        if node["uplink"] != "wired" or node["parent"] != "cap":
            raise SetupError(f"--port {name}: only an RE wired to the CAP has a CAP port")
        port_number(port, f"--port {name}")
    for name in args.bind_loop or []:
        if name not in names:
            raise SetupError(f"--bind-loop: no node named '{name}' (nodes: {', '.join(names)})")
    iptv = parse_iptv(args.iptv)
    cap = nodes[0]
    neighbors = []
    for node in nodes:
        node["iptv"] = iptv
        node["bind_loop"] = node["name"] in (args.bind_loop or [])
        if node["role"] == "re" and node["uplink"] == "wired" and node["parent"] == "cap":
            node["port"] = ports.get(node["name"], "lan" + node["name"][2:])
            neighbors.append((f"eth0.{port_number(node['port'], node['name'])}", node["mac"]))
    used = [port_number(p, "port") for p in (iptv["ports"] if iptv else [])]
    used += [port_number(n["port"], "port") for n in nodes if n.get("port")]
    cap["lan_ports"] = max([LAN_PORTS_MIN, *used])
    cap["neighbors"] = neighbors


def adjust_uci(node, packages):
    """The IPTV switch, the port service's IPTV sections and, on the CAP, its
    LAN ports."""
    iptv = node.get("iptv")
    for stype, name, options in packages["misc"]:
        if name == "mesh":
            options["iptv"] = 1 if iptv else 0
    on = 1 if iptv and node["role"] == "cap" else 0
    iptv_opts = {"enable": on}
    iptv_2_opts = {"enable": on}
    if on:
        iptv_opts["ports"] = " ".join(iptv["ports"])
        iptv_2_opts["vlan"] = iptv["vlan"]
    packages["port_service"] = [("service", "iptv", iptv_opts), ("service", "iptv_2", iptv_2_opts),
                                ("attr", "iptv_attr", {"vid": -1, "profile": 0})]
    if node["role"] == "cap":
        packages["port_map"] = [("port", f"lan{i}", {"ifname": f"eth0.{i}"})
                                for i in range(1, node["lan_ports"] + 1)]


def write_files(node, root):
    if node["role"] != "cap":
        return
    table = root / "proc" / "enid" / "neighbor_info"
    table.parent.mkdir(parents=True, exist_ok=True)
    table.write_text("".join(f"{ifname} {mac}\n" for ifname, mac in node["neighbors"]))


def daemon_options(node):
    return ["-b"] if node.get("bind_loop") else []
