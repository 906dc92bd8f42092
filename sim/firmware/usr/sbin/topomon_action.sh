#!/bin/sh
# The topology monitor's action script. current_status KEY prints the
# monitor's current KEY (backhauls, backhauls_qa) from its state folder
# $VN_SYSROOT/tmp/run/topomon (nothing when it has none). get_bh_rssi prints
# the uplink signal: $VN_SYSROOT/sim/hw/bh_rssi when a test sets one, else
# -55 on a wireless uplink ($VN_SYSROOT/sim/hw/uplink: "wired|wireless
# PARENT") and nothing on a wired one. Every other action (push re|cap, ...)
# is only recorded.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin topomon_action.sh "$@"
case $1 in
current_status)
    case $2 in
    '' | */* | .*) exit 1 ;;
    esac
    state=$VN_SYSROOT/tmp/run/topomon/$2
    [ -r "$state" ] || exit 0
    head -n 1 "$state"
    ;;
get_bh_rssi)
    if [ -r "$VN_SYSROOT/sim/hw/bh_rssi" ]; then
        head -n 1 "$VN_SYSROOT/sim/hw/bh_rssi"
    elif read -r kind _ < "$VN_SYSROOT/sim/hw/uplink" 2>/dev/null && [ "$kind" = wireless ]; then
        echo -55
    fi
    ;;
esac
exit 0
