#!/bin/sh
# The topology monitor's actions. The backhaul status lives in the files the
# monitor keeps under /tmp/run/topomon; the uplink signal comes from the
# node's uplink ($VN_SYSROOT/sim/hw/uplink: "wired|wireless PARENT"), or from
# $VN_SYSROOT/sim/hw/bh_rssi when a test sets one. Other actions (the status
# push) are only recorded.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin topomon_action.sh "$@"
case "$1" in
get_bh_rssi)
    if [ -r "$VN_SYSROOT/sim/hw/bh_rssi" ]; then
        cat "$VN_SYSROOT/sim/hw/bh_rssi"
    elif read -r kind _ < "$VN_SYSROOT/sim/hw/uplink" 2>/dev/null && [ "$kind" = wireless ]; then
        echo -55
    fi
    ;;
current_status)
    case "$2" in
    backhauls | backhauls_qa) cat "$VN_SYSROOT/tmp/run/topomon/$2" 2>/dev/null ;;
    *) exit 1 ;;
    esac
    ;;
esac
exit 0
