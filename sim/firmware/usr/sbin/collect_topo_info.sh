#!/bin/sh
# Prints this node's topology text (one JSON object) from its own facts: the
# LAN MAC and the backhaul BSSID from its UCI, SSIDs and channels from its
# wireless UCI, its BSSIDs, name and uplink from $VN_SYSROOT/sim/hw/topo
# (KEY=VALUE lines the launcher writes: name, bssid_2g, bssid_5g, uplink_mac,
# bands; "mesh uplink" rewrites them) and the uplink kind from
# $VN_SYSROOT/sim/hw/uplink ("wired|wireless|none PARENT"). "bands" lists
# further groups (5gh game 6g mlo_2g mlo_5g mlo_5gh mlo_6g), each with a
# BSSID of its own. A test's $VN_SYSROOT/sim/topo_override is printed as it
# is instead. The argument CAP (the controller asking itself) is only
# recorded.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin collect_topo_info.sh "$@"
. "$VN_SYSROOT/usr/lib/sim/hwkv.sh"

if [ -r "$VN_SYSROOT/sim/topo_override" ]; then
    cat "$VN_SYSROOT/sim/topo_override"
    exit 0
fi

fact() { hwkv_get topo "$1"; }
# A JSON string: the sim's texts hold no control characters.
str() { printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"]/\\&/g')"; }

# One band group: PREFIX ("" or mlo_), SUFFIX, BSSID, SSID, CHANNEL, WIDTH, PHYMODE.
group() {
    printf ',"%sbssid_%s":%s,"%sssid_%s":%s,"%swidth_%s":%s,"%schannel_%s":%d,"%snss_%s":2,"%sphymode_%s":%s' \
        "$1" "$2" "$(str "$3")" "$1" "$2" "$(str "$4")" "$1" "$2" "$(str "$6")" "$1" "$2" "$5" "$1" "$2" \
        "$1" "$2" "$(str "$7")"
}

lan_mac=$(uci -q get network.lan.macaddr)
bh_bssid=$(uci -q get wireless.backhaul_5g_ap_iface.macaddr)
ssid_2g=$(uci -q get wireless.wl1.ssid)
ssid_5g=$(uci -q get wireless.wl0.ssid)
chan_2g=$(uci -q get wireless.radio0.channel || echo 6)
chan_5g=$(uci -q get wireless.radio1.channel || echo 36)
chan_3=$(uci -q get wireless.radio2.channel || echo 149)
read -r kind parent < "$VN_SYSROOT/sim/hw/uplink" 2>/dev/null
case $kind in
wired) link=wired ;;
wireless) link=wireless ;;
*) link=CAP ;;
esac
base=$(fact bssid_5g)
base=${base%:*}

printf '{"lan_mac":%s,"link_type":%s,"backhaul_ap_bssid_5g":%s,"uplink_mac":%s' \
    "$(str "$lan_mac")" "$(str "$link")" "$(str "$bh_bssid")" "$(str "$(fact uplink_mac)")"
case $link in
wired) printf ',"eth_link_rate":"1000"' ;;
wireless) printf ',"snr":40' ;;
esac
printf ',"router_name":%s,"supp_new_topo":1' "$(str "$(fact name)")"
group "" 2g "$(fact bssid_2g)" "$ssid_2g" "$chan_2g" 20 ax
group "" 5g "$(fact bssid_5g)" "$ssid_5g" "$chan_5g" 80 ax
for band in $(fact bands); do
    case $band in
    5gh) group "" 5gh "$base:04" "$ssid_5g" "$chan_3" 80 ax ;;
    game) group "" game "$base:07" "$ssid_5g-Game" "$chan_3" 160 ax ;;
    6g) group "" 6g "$base:06" "$ssid_5g" 37 160 ax ;;
    mlo_2g) group mlo_ 2g "$base:12" "$ssid_2g" "$chan_2g" 20 be ;;
    mlo_5g) group mlo_ 5g "$base:13" "$ssid_5g" "$chan_5g" 80 be ;;
    mlo_5gh) group mlo_ 5gh "$base:14" "$ssid_5g" "$chan_3" 80 be ;;
    mlo_6g) group mlo_ 6g "$base:16" "$ssid_5g" 37 320 be ;;
    esac
done
case " $(fact bands) " in
*" mlo_"*) printf ',"ap_mlo":"mld0"' ;;
esac
printf '}\n'
