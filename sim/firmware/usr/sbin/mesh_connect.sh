#!/bin/sh
# The mesh connection tool. `ap_pruduct_wifi get_ssid`: the front-haul SSID,
# this node's 2.4 GHz one (the SSID its neighbours hear). `meshd_scan`: the
# active scan for candidates of the older generation; its result is the
# test-written file $VN_SYSROOT/sim/active_scan (one line per node heard),
# copied to /tmp/active_scan_relist (nothing when the file is absent).
# Anything else is only recorded. Records, fails and takes its time as every
# stub (sim/slow/mesh_connect.sh: seconds).
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin mesh_connect.sh "$@"
case "$1 $2" in
"ap_pruduct_wifi get_ssid")
    ifname=$(uci -q get misc.wireless.ifname_2G) || ifname=wl1
    uci -q get "wireless.$ifname.ssid"
    ;;
meshd_scan*)
    if [ -r "$VN_SYSROOT/sim/active_scan" ]; then
        cp "$VN_SYSROOT/sim/active_scan" "$VN_SYSROOT/tmp/active_scan_relist.part" &&
            mv "$VN_SYSROOT/tmp/active_scan_relist.part" "$VN_SYSROOT/tmp/active_scan_relist"
    fi
    ;;
esac
