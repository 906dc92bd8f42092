#!/bin/sh
# The simulated mesh at work: a CAP and two REs on this machine, each a real
# daemon with its own root, bus and UCI, talking MQTT over TLS through one
# broker. Pass --keep to leave the mesh running afterwards.
set -eu
cd "$(dirname "$0")/.."
keep=no
[ "${1:-}" = "--keep" ] && keep=yes

echo "== Setting up (Debian packages, the platform libraries; a first run takes a few minutes)"
./scripts/setup.sh
echo "== Building (a first build takes about 5 minutes on 2 cores; progress below)"
cmake -S . -B build >/dev/null
# One line per tenth of the way and every error, not the compiler's every step.
built=$(mktemp)
{ cmake --build build -j"$(nproc)" 2>&1; echo $? >"$built"; } |
    awk '/^\[ *[0-9]+%\]/ { p = int(substr($0, 2, 3) / 10) * 10; if (p != last) { print "  " p "%"; last = p }; next }
         /[Ee]rror/ { print }'
[ "$(cat "$built")" = 0 ] || { rm -f "$built"; echo "the build failed" >&2; exit 1; }
rm -f "$built"

# The launcher's own default folder (VN_MESH_DIR, else $TMPDIR/vn-mesh-UID):
# up refuses a folder it did not make and one where a mesh still runs.
dir=${VN_MESH_DIR:-${TMPDIR:-/tmp}/vn-mesh-$(id -u)}
mesh="/usr/bin/python3 sim/mesh/mesh"
$mesh up --res 2 --dir "$dir" --log-level 7
trap '[ "$keep" = yes ] || $mesh down --dir "$dir"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "Every node: daemon, bus, broker connection, bus object (the REs are not in step yet)"
$mesh status --dir "$dir" || true

step "The CAP heard each RE announce itself"
grep -h '"method":"mqtt_conn_re"' "$dir/cap/daemon.log" | sed 's/^.*data:/  /' | sort -u

for node in cap re1 re2; do
    step "$node answers on its own bus"
    echo "\$ $dir/$node/root/bin/ubus call vn_info_sync_mqtt log_level '{\"level\":\"debug\"}'"
    "$dir/$node/root/bin/ubus" call vn_info_sync_mqtt log_level '{"level":"debug"}'
done

ssid() { "$dir/$1/root/sbin/uci" -q get wireless.wl1.ssid; }
syncbuf() { env VN_SYSROOT="$dir/$1/root" PATH="$dir/$1/root/usr/bin:$PATH" mesh_cmd syncbuf 2>/dev/null; }

show_ssids() { for node in cap re1 re2; do echo "  $node: ssid_2g '$(ssid $node)'"; done; }
# Waits (at most a minute) until both REs hold the CAP's SSID.
wait_converged() {
    printf '  waiting for the REs'
    for _ in $(seq 60); do
        want=$(ssid cap)
        [ "$(ssid re1)" = "$want" ] && [ "$(ssid re2)" = "$want" ] && break
        printf '.'
        sleep 1
    done
    echo
}

step "Configuration sync: the REs started with other Wi-Fi settings than the CAP"
show_ssids
wait_converged
show_ssids

new_ssid="VN-Demo-$(date +%H%M%S)"
step "The CAP's web apply step changes its SSID to '$new_ssid'"
echo "\$ vn_wifi_apply ssid_2g=$new_ssid ssid_5g=$new_ssid   (on the CAP)"
(eval "$($mesh env cap --dir "$dir")" && vn_wifi_apply "ssid_2g=$new_ssid" "ssid_5g=$new_ssid")
wait_converged
show_ssids
cap_text=$(syncbuf cap)
for node in re1 re2; do
    if [ "$(syncbuf $node)" = "$cap_text" ]; then
        echo "  $node prints the same 'mesh_cmd syncbuf' text as the CAP"
    else
        echo "  $node: 'mesh_cmd syncbuf' differs from the CAP's" >&2
        exit 1
    fi
done

step "Every RE in step, as the CAP's status object says (mesh status exits 1 otherwise)"
for _ in $(seq 30); do $mesh status --dir "$dir" >/dev/null && break; sleep 1; done
$mesh status --dir "$dir"
re1_ip=$("$dir/re1/root/sbin/uci" -q get network.lan.ipaddr)
echo "\$ $dir/cap/root/bin/ubus call vn_info_sync_mqtt.status show '{\"ip\":\"$re1_ip\"}'   (what the CAP knows of re1)"
"$dir/cap/root/bin/ubus" call vn_info_sync_mqtt.status show "{\"ip\":\"$re1_ip\"}"

step "The CAP's map of the mesh (its topology table, as 'mesh topo' draws it)"
for _ in $(seq 30); do
    [ "$("$dir/cap/root/bin/ubus" call vn_info_sync_mqtt hop_info 2>/dev/null | grep -c '"max": 1')" = 1 ] && break
    sleep 1
done
$mesh topo --dir "$dir"

step "Try it yourself"
cat <<TXT
  logs:    $dir/<node>/daemon.log   (nodes: cap re1 re2)
  status:  /usr/bin/python3 sim/mesh/mesh status --dir $dir [--watch]
  why:     $dir/cap/root/bin/ubus call vn_info_sync_mqtt.status show   (README: "Why is an RE not in step?")
  tree:    /usr/bin/python3 sim/mesh/mesh topo --dir $dir [--svg mesh.svg]
  bus:     $dir/re1/root/bin/ubus list -v          (the platform's ubus on re1's ubusd)
  uci:     $dir/re1/root/sbin/uci show vessun      (the platform's uci on re1's folders)
  shell:   eval "\$(/usr/bin/python3 sim/mesh/mesh env re1 --dir $dir)"; uci show vessun; ubus list
  stop:    /usr/bin/python3 sim/mesh/mesh down --dir $dir
TXT
if [ "$keep" = yes ]; then echo "  (the mesh keeps running: --keep)"; fi
