#!/bin/sh
# Channel settings of this node, kept in its UCI.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin vnwhc_channel.sh "$@"
case "$1" in
get_ch2g_adj_en)
    uci -q get vessun.common.ch2g_adj_en || echo 0
    ;;
*)
    echo "vnwhc_channel.sh: unknown command: $1" >&2
    exit 1
    ;;
esac
