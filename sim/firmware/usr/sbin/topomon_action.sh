#!/bin/sh
# The topology monitor's action script. current_status KEY prints the
# monitor's current KEY (backhauls, backhauls_qa) from its state folder
# $VN_SYSROOT/tmp/run/topomon (nothing when it has none); every other action
# (push re|cap, ...) is only recorded.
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
esac
