#!/bin/sh
# The mesh connection tool: the front-haul SSID is this node's 2.4 GHz one
# (the SSID its neighbours hear); anything else is only recorded.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin mesh_connect.sh "$@"
if [ "$1 $2" = "ap_pruduct_wifi get_ssid" ]; then
    ifname=$(uci -q get misc.wireless.ifname_2G) || ifname=wl1
    uci -q get "wireless.$ifname.ssid"
fi
