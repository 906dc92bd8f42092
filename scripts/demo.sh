#!/bin/sh
# The simulated mesh at work: a CAP and two REs on this machine, each a real
# daemon with its own root, bus and UCI, talking MQTT over TLS through one
# broker. Pass --keep to leave the mesh running afterwards.
set -eu
cd "$(dirname "$0")/.."
keep=no
[ "${1:-}" = "--keep" ] && keep=yes

./scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

dir=${VN_MESH_DIR:-${TMPDIR:-/tmp}/vn-mesh-demo}
mesh="/usr/bin/python3 sim/mesh/mesh"
[ -e "$dir/mesh.json" ] && $mesh down --dir "$dir" >/dev/null
$mesh up --res 2 --dir "$dir" --log-level 7
trap '[ "$keep" = yes ] || $mesh down --dir "$dir"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "Every node: daemon, bus, broker connection, bus object"
$mesh status --dir "$dir"

step "The CAP heard each RE announce itself"
grep -h '"method":"mqtt_conn_re"' "$dir/cap/daemon.log" | sed 's/^.*data:/  /' | sort -u

for node in cap re1 re2; do
    step "$node answers on its own bus"
    echo "\$ ubus -s $dir/$node/root/var/run/ubus.sock call vn_info_sync_mqtt log_level '{\"level\":\"debug\"}'"
    build/bin/ubus -s "$dir/$node/root/var/run/ubus.sock" call vn_info_sync_mqtt log_level '{"level":"debug"}'
done

step "Try it yourself"
cat <<TXT
  logs:    $dir/<node>/daemon.log   (nodes: cap re1 re2)
  status:  /usr/bin/python3 sim/mesh/mesh status --dir $dir
  bus:     build/bin/ubus -s $dir/re1/root/var/run/ubus.sock list -v
  uci:     VN_SYSROOT=$dir/re1/root build/bin/uci show vessun
  stop:    /usr/bin/python3 sim/mesh/mesh down --dir $dir
TXT
[ "$keep" = yes ] && echo "  (the mesh keeps running: --keep)"
