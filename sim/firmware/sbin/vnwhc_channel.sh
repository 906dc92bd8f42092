#!/bin/sh
# Channel settings of this node, kept in its UCI.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin vnwhc_channel.sh "$@"
case "$1" in
get_ch2g_adj_en)
    uci -q get vessun.common.ch2g_adj_en || echo 0
    ;;
# The radios' channels: wireless.radio0 (2.4 GHz), radio1 (5 GHz) and
# radio2 (the third band: 6 GHz or high 5 GHz), with the sim's defaults.
get_chan_2g)
    uci -q get wireless.radio0.channel || echo 6
    ;;
get_chan_5g)
    uci -q get wireless.radio1.channel || echo 36
    ;;
get_chan_6g)
    uci -q get wireless.radio2.channel || echo 37
    ;;
get_chan_5g_nbh)
    uci -q get wireless.radio2.channel || echo 149
    ;;
*)
    echo "vnwhc_channel.sh: unknown command: $1" >&2
    exit 1
    ;;
esac
