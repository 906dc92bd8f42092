"""Network namespaces for `mesh up --netns`: every node its own network stack.

Each node gets a namespace "vn<tag>-<node>" with one interface, eth0, the
end of a veth pair whose other end (named after the node) hangs on a bridge
in the mesh's bridge namespace "vn<tag>-br". Nothing is made in the host's
namespace: the addresses (10.X.Y.0/24) exist only inside these namespaces.
Every namespace is recorded in the mesh's state before it is made, so that
`down` removes it also after a crash of the launcher.

Faults live inside the namespaces too: a cut and a loss are nftables rules
in the node's namespace (table "vn_link"), a rate is a token bucket and a
delay a netem queue on both ends of the node's veth pair. A kernel built
without netem gets its delay from delayer.py instead: in the node's
namespace, NFQUEUE rules (iptables' mangle table) hand every packet of eth0,
in and out, to the delayer, which holds it half the round trip and accepts
it. Which of the two a mesh uses is found once, when it is built.
"""

import hashlib
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

from procs import end_group, ours, process_record

NETNS_DIR = Path("/run/netns")
NFT_TABLE = "vn_link"
DELAYER = Path(__file__).resolve().parent / "delayer.py"
DELAY_QUEUE = 0
# A wireless uplink is never a perfect wire.
WIRELESS_DEFAULTS = {"loss": 0.5, "delay": (4, 2)}


class NetnsError(Exception):
    pass


def require_root():
    if os.geteuid() != 0:
        raise NetnsError("'mesh up --netns' needs root (it makes network namespaces, a bridge and "
                         "nftables rules); run it as root, or without --netns for a loopback mesh")
    for tool in ("ip", "nft", "tc", "nsenter"):
        if not installed(tool):
            raise NetnsError(f"'{tool}' is missing: run ./scripts/setup.sh (packages iproute2, nftables)")


def installed(tool):
    return any((Path(d) / tool).exists() for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"])


def tag_of(workdir):
    return hashlib.sha256(str(workdir).encode()).hexdigest()[:6]


def ns_name(tag, node_name):
    return f"vn{tag}-{node_name}"


def run(*cmd, check=True):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if check and r.returncode != 0:
        raise NetnsError(f"{' '.join(map(str, cmd))}: {r.stderr.strip() or r.stdout.strip()}")
    return r


def existing():
    return set(os.listdir(NETNS_DIR)) if NETNS_DIR.is_dir() else set()


def blocks_in_use():
    """The /24 blocks on the host and in every mesh namespace there is."""
    used = set()
    texts = [run("ip", "-4", "-o", "addr", "show", check=False).stdout,
             run("ip", "-4", "route", "show", check=False).stdout]
    texts += [run("ip", "-n", ns, "-4", "-o", "addr", "show", check=False).stdout
              for ns in existing() if ns.startswith("vn")]
    for text in texts:
        used.update(re.findall(r"\b(\d+\.\d+\.\d+)\.\d+", text))
    return used


def pick_prefix(workdir):
    """10.X.Y, derived from the working folder, one that no other mesh and
    nothing on the host uses."""
    used = blocks_in_use()
    digest = hashlib.sha256(b"netns:" + str(workdir).encode()).digest()
    for i in range(0, len(digest) - 1, 2):
        prefix = f"10.{200 + digest[i] % 50}.{digest[i + 1]}"
        if prefix not in used:
            return prefix
    raise NetnsError("no free 10.X.Y.0/24 block for the mesh's namespaces")


def exec_prefix(node):
    """The command prefix that runs a program in the node's namespace (none
    on a loopback mesh). nsenter execs the program, so its PID is the one
    recorded."""
    ns = node.get("netns")
    return ["nsenter", f"--net={NETNS_DIR / ns}", "--"] if ns else []


def wrap(node, cmd):
    return exec_prefix(node) + [str(c) for c in cmd]


def build(state, save):
    """Makes the bridge and one namespace per node; records each in
    state["netns"] (then save()) before it exists."""
    tag = tag_of(state["dir"])
    bridge_ns = ns_name(tag, "br")
    names = [bridge_ns] + [ns_name(tag, n["name"]) for n in state["nodes"]]
    for stale in existing() & set(names):
        # Left by a mesh of this same folder whose state is gone.
        remove_namespace(stale)
    state["netns"] = {"tag": tag, "bridge": bridge_ns, "namespaces": [],
                      "delay_by": "netem" if netem_available() else "delayer"}

    def make(ns):
        state["netns"]["namespaces"].append(ns)
        save()
        run("ip", "netns", "add", ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")

    make(bridge_ns)
    run("ip", "-n", bridge_ns, "link", "add", "br0", "type", "bridge")
    run("ip", "-n", bridge_ns, "link", "set", "br0", "up")
    for node in state["nodes"]:
        ns = ns_name(tag, node["name"])
        make(ns)
        node["netns"] = ns
        run("ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", node["name"],
            "netns", bridge_ns)
        run("ip", "-n", bridge_ns, "link", "set", node["name"], "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", f"{node['ip']}/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        node["link"] = default_link(node)
        apply_link(state, node)
        save()


def remove_namespace(ns):
    """Ends what still runs in it (firmware scripts that left their group),
    then deletes it; its veth pair goes with it."""
    for pid in run("ip", "netns", "pids", ns, check=False).stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    run("ip", "netns", "del", ns, check=False)


def remove(state):
    for node in state.get("nodes", []):
        stop_delayer(state, node)
    for ns in reversed(state.get("netns", {}).get("namespaces", [])):
        if ns in existing():
            remove_namespace(ns)


# ------------------------------------------------------------------ faults

def default_link(node):
    link = {"cut": False, "loss": 0, "delay": None, "rate": 0}
    if node.get("uplink") == "wireless":
        link["loss"] = WIRELESS_DEFAULTS["loss"]
        link["delay"] = list(WIRELESS_DEFAULTS["delay"])
    return link


_netem = None


def netem_available():
    """Some kernels are built without sch_netem (the delayer stands in)."""
    global _netem
    if _netem is None:
        probe = "vnprobe-netem-%d" % os.getpid()
        run("ip", "netns", "add", probe)
        try:
            run("ip", "-n", probe, "link", "set", "lo", "up")
            _netem = run("tc", "-n", probe, "qdisc", "add", "dev", "lo", "root", "netem", "delay", "1ms",
                         check=False).returncode == 0
        finally:
            run("ip", "netns", "del", probe, check=False)
    return _netem


def nft_rules(link):
    """The node's table: a cut drops all on eth0, a loss PCT % of each direction."""
    lines = [f"table inet {NFT_TABLE} {{"]
    for chain, hook, match in (("in", "input", "iifname"), ("out", "output", "oifname")):
        lines.append(f"  chain {chain} {{ type filter hook {hook} priority 0; policy accept;")
        if link["cut"]:
            lines.append(f'    {match} "eth0" drop')
        elif link["loss"]:
            lines.append(f'    {match} "eth0" numgen random mod 10000 < {int(link["loss"] * 100)} drop')
        lines.append("  }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def qdisc_args(link, netem):
    """Each direction: half the round-trip delay (and jitter), the full rate;
    without netem only the rate."""
    if link["delay"] and netem:
        ms, jitter = link["delay"]
        args = ["netem", "delay", f"{ms / 2}ms"] + ([f"{jitter / 2}ms"] if jitter else [])
        return args + (["rate", f"{link['rate']}kbit"] if link["rate"] else [])
    if link["rate"]:
        return ["tbf", "rate", f"{link['rate']}kbit", "burst", "16kb", "latency", "400ms"]
    return None


def apply_link(state, node):
    link = node["link"]
    ns = node["netns"]
    bridge = state["netns"]["bridge"]
    run("ip", "netns", "exec", ns, "nft", "delete", "table", "inet", NFT_TABLE, check=False)
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=nft_rules(link), text=True,
                   check=True, capture_output=True)
    netem = delay_by(state) == "netem"
    qdisc = qdisc_args(link, netem)
    for where, dev in ((ns, "eth0"), (bridge, node["name"])):
        run("tc", "-n", where, "qdisc", "del", "dev", dev, "root", check=False)
        if qdisc:
            run("tc", "-n", where, "qdisc", "add", "dev", dev, "root", *qdisc)
    if not netem:
        set_delayer(state, node, link["delay"])


def delay_by(state):
    return state["netns"].get("delay_by") or ("netem" if netem_available() else "delayer")


# ---------------------------------------------------- delay without netem

def delayer_record(state, node):
    return next((p for p in state["pids"] if p["what"] == f"{node['name']} delayer"), None)


def delay_rules(add):
    """iptables' arguments: every packet of eth0, out and in, to the queue
    (mangle, so that the delay comes before the cut and loss rules)."""
    return [["-t", "mangle", "-A" if add else "-D", chain, way, "eth0", "-j", "NFQUEUE", "--queue-num", str(DELAY_QUEUE)]
            for chain, way in (("OUTPUT", "-o"), ("PREROUTING", "-i"))]


def set_delayer(state, node, delay):
    """The node's delayer holding delay [ms, jitter] of round trip, or none;
    a running one that already holds this delay stays."""
    record = delayer_record(state, node)
    if record and ours(record) and record.get("delay") == delay:
        return
    stop_delayer(state, node)
    if not delay:
        return
    if not installed("iptables-nft"):
        raise NetnsError("this kernel has no netem, and a delay without it needs 'iptables-nft': "
                         "run ./scripts/setup.sh (package iptables)")
    ms, jitter = delay
    # Beside the node folders, which up makes afresh after the links.
    log = Path(state["dir"]) / "links" / f"{node['name']}-delayer.log"
    log.parent.mkdir(exist_ok=True)
    ready_read, ready_write = os.pipe()
    try:
        with open(log, "ab") as out:
            proc = subprocess.Popen(wrap(node, [sys.executable, DELAYER, "--delay", ms / 2, "--jitter", jitter / 2,
                                                "--queue", DELAY_QUEUE, "--ready-fd", ready_write]),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    pass_fds=[ready_write], start_new_session=True)
        os.close(ready_write)
        ready_write = None
        record = process_record(proc.pid, f"{node['name']} delayer")
        record["delay"] = delay
        state["pids"].append(record)
        with os.fdopen(ready_read, "rb") as ready:
            ready_read = None
            ready_line = ready.readline()
    finally:
        for fd in (ready_read, ready_write):
            if fd is not None:
                os.close(fd)
    if not ready_line:
        stop_delayer(state, node)
        said = log.read_text().strip().splitlines()
        raise NetnsError(f"{node['name']}: the delayer did not start ({said[-1] if said else 'no output'}; see {log})")
    for rule in delay_rules(True):
        run("ip", "netns", "exec", node["netns"], "iptables-nft", *rule)


def stop_delayer(state, node):
    """Takes the rules away first, so that nothing more is queued, then ends
    the delayer, which lets every packet it holds go."""
    record = delayer_record(state, node)
    if record is None:
        return
    if node.get("netns") in existing():
        for rule in delay_rules(False):
            run("ip", "netns", "exec", node["netns"], "iptables-nft", *rule, check=False)
    end_group(record)
    state["pids"].remove(record)


def parse_delay(text):
    ms, _, jitter = text.partition("+")
    try:
        values = (float(ms), float(jitter or 0))
    except ValueError:
        raise NetnsError(f"delay expects MS[+JITTER] in milliseconds, got '{text}'") from None
    if min(values) < 0:
        raise NetnsError("a delay cannot be negative")
    return list(values)


def change_link(state, node, action, value):
    """cut, heal (back to the uplink's defaults), loss PCT, delay MS[+JITTER],
    rate KBIT (0 takes a loss, delay or rate away)."""
    if not node.get("netns"):
        raise NetnsError("link faults need a mesh started with 'mesh up --netns'")
    link = node["link"]
    needs_value = action in ("loss", "delay", "rate")
    if needs_value != (value is not None):
        raise NetnsError(f"'{action}' {'needs a value' if needs_value else 'takes no value'}")
    if action == "cut":
        link["cut"] = True
    elif action == "heal":
        link.update(default_link(node))
    elif action == "loss":
        try:
            pct = float(value)
        except ValueError:
            pct = -1
        if not 0 <= pct <= 100:
            raise NetnsError(f"loss expects a percentage from 0 to 100, got '{value}'")
        link["loss"] = pct
    elif action == "delay":
        delay = parse_delay(value)
        link["delay"] = delay if delay[0] else None
    elif action == "rate":
        if not value.isdigit():
            raise NetnsError(f"rate expects kbit/s as a whole number, got '{value}'")
        link["rate"] = int(value)
    apply_link(state, node)


def describe(link):
    parts = ["cut" if link["cut"] else "up"]
    if link["loss"]:
        parts.append(f"loss {link['loss']:g}%")
    if link["delay"]:
        parts.append(f"delay {link['delay'][0]:g}ms" + (f"+{link['delay'][1]:g}" if link["delay"][1] else ""))
    if link["rate"]:
        parts.append(f"rate {link['rate']}kbit")
    return ", ".join(parts)


def show(state, node):
    ns = node["netns"]
    out = [f"{node['name']} ({ns}, {node['ip']}): {describe(node['link'])}",
           run("ip", "netns", "exec", ns, "nft", "list", "table", "inet", NFT_TABLE, check=False).stdout.rstrip()]
    for where, dev in ((ns, "eth0"), (state["netns"]["bridge"], node["name"])):
        out.append(f"qdisc {where} {dev}: " + run("tc", "-n", where, "qdisc", "show", "dev", dev,
                                                     check=False).stdout.strip())
    if delay_by(state) == "netem":
        out.append("delay by: netem (half the round trip on each end of the veth pair)")
        return "\n".join(out)
    record = delayer_record(state, node)
    held = f"pid {record['pid']}, {'running' if ours(record) else 'NOT running: the link drops every packet'}" \
        if record else "none running"
    out.append(f"delay by: delayer.py, as this kernel has no netem (half the round trip each way, "
               f"NFQUEUE {DELAY_QUEUE} on eth0); delayer: {held}")
    rules = run("ip", "netns", "exec", ns, "iptables-nft", "-t", "mangle", "-S", check=False).stdout
    out += [line for line in rules.splitlines() if "NFQUEUE" in line]
    return "\n".join(out)


def tcp_open(node, addr, port):
    """Whether addr:port accepts a connection, seen from the node's namespace."""
    probe = ("import socket,sys\ns=socket.socket();s.settimeout(1)\n"
             f"sys.exit(s.connect_ex(({addr!r},{port})))")
    return subprocess.run(wrap(node, ["python3", "-c", probe]), capture_output=True).returncode == 0
