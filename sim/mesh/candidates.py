"""Candidate REs for a simulated mesh: a node in set-up mode that chosen REs
hear. Each hearing RE's discovery daemon stand-in lists it (`relist` and
`status` of orvane-discovery answer from files in the RE's root), and an RE
hears a candidate of mesh version 1 to 3 in its active scan too (the file that
`mesh_connect.sh meshd_scan` copies to /tmp/active_scan_relist)."""

import json
from pathlib import Path

DISCOVERY = Path("sim") / "objects" / "orvane-discovery"
ACTIVE_SCAN = Path("sim") / "active_scan"
SCAN_CHANNEL = 36
NO_BSSID = "00:00:00:00:00:00"


class CandidateError(Exception):
    pass


def parse_heard_by(text, re_names):
    """"re1:-60,re2:-70" -> [("re1", -60), ("re2", -70)]"""
    heard = []
    for part in text.split(","):
        name, sep, rssi = part.strip().partition(":")
        if not sep or name not in re_names:
            raise CandidateError(f"--heard-by expects RE:RSSI of the mesh's REs ({', '.join(re_names)}), got '{part}'")
        try:
            heard.append((name, int(rssi)))
        except ValueError:
            raise CandidateError(f"--heard-by {name}: the signal must be a number, got '{rssi}'") from None
    return heard


def write_json(path, data):
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(data))
    tmp.replace(path)  # the stand-in never reads half a file


def listed(path, item):
    """The list of path ("relist") with item in place of any entry of its MAC."""
    try:
        data = json.loads(path.read_text())
    except (OSError, ValueError):
        data = {}
    items = [i for i in data.get("relist", []) if i.get("mac") != item["mac"]]
    return {"relist": items + [item]}


def scan_line(item):
    return (f"mac={item['mac']}, ssid={item['ssid']}, model={item['model']}, channel={SCAN_CHANNEL}, "
            f"rssi={item['rssi']}, obssid={item.get('obssid', NO_BSSID)}, version={item['mesh_ver']}\n")


def add_candidate(root, mac, ssid, version, rssi, model="VN-NEW", obssid=None):
    """One RE (its node root) hears the candidate at rssi."""
    item = {"mac": mac, "rssi": rssi, "ssid": ssid, "model": model}
    if obssid:
        item["obssid"] = obssid
    item["mesh_ver"] = version
    objects = root / DISCOVERY
    objects.mkdir(parents=True, exist_ok=True)
    for method in ("relist", "status"):
        path = objects / f"{method}.json"
        write_json(path, listed(path, item))
    if 1 <= version <= 3:
        scan = root / ACTIVE_SCAN
        lines = scan.read_text().splitlines(keepends=True) if scan.exists() else []
        kept = [line for line in lines if not line.startswith(f"mac={mac},")]
        scan.write_text("".join(kept) + scan_line(item))


def cmd_candidate(args, state):
    re_names = [n["name"] for n in state["nodes"] if n["role"] == "re"]
    heard = parse_heard_by(args.heard_by, re_names)
    for name, rssi in heard:
        add_candidate(Path(state["dir"]) / name / "root", args.mac, args.ssid, args.version, rssi,
                      args.model, args.obssid)
    print(f"{args.mac} ({args.ssid}, version {args.version}) heard by {', '.join(n for n, _ in heard)}")
    return 0


def add_arguments(parser):
    parser.add_argument("--mac", required=True)
    parser.add_argument("--ssid", required=True)
    parser.add_argument("--version", type=int, default=4, help="the candidate's mesh version (default 4)")
    parser.add_argument("--heard-by", required=True, metavar="RE:RSSI,...")
    parser.add_argument("--model", default="VN-NEW")
    parser.add_argument("--obssid", help="the BSSID of the network the candidate was in before")
