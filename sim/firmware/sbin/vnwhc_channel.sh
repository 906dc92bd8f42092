#!/bin/sh
# Channel settings of this node, kept in its UCI.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin vnwhc_channel.sh "$@"

# radio_channel RADIO DEFAULT: the channel option of wifi-device RADIO in
# the node's committed wireless file (set_chan_* commits), else DEFAULT.
# Read by the shell alone: a router asks its driver in one program, and the
# daemon asks for two channels with every description.
radio_channel() {
    _section=
    _channel=
    _wireless=$VN_SYSROOT/etc/config/wireless
    [ ! -r "$_wireless" ] || while read -r _word _name _value; do
        _value=${_value#[\'\"]}
        _value=${_value%[\'\"]}
        case $_word in
        config) _section=$_value ;;
        option) [ "$_section" != "$1" ] || [ "$_name" != channel ] || _channel=$_value ;;
        esac
    done < "$_wireless"
    echo "${_channel:-$2}"
}
case "$1" in
get_ch2g_adj_en)
    uci -q get vessun.common.ch2g_adj_en || echo 0
    ;;
# The radios' channels: wireless.radio0 (2.4 GHz), radio1 (5 GHz) and
# radio2 (the third band: 6 GHz or high 5 GHz), with the sim's defaults.
get_chan_2g)
    radio_channel radio0 6
    ;;
get_chan_5g)
    radio_channel radio1 36
    ;;
get_chan_6g)
    radio_channel radio2 37
    ;;
get_chan_5g_nbh)
    radio_channel radio2 149
    ;;
# Setting a channel writes it where the get_ commands read it; "dual" (a
# dual-band RE) changes nothing more here.
set_chan_2g | set_chan_5g | set_chan_5g_nbh | set_chan_6g)
    case $2 in
    '' | *[!0-9]*)
        echo "vnwhc_channel.sh: $1: not a channel: '$2'" >&2
        exit 1
        ;;
    esac
    case $1 in
    set_chan_2g) radio=radio0 ;;
    set_chan_5g) radio=radio1 ;;
    *) radio=radio2 ;;
    esac
    uci -q get "wireless.$radio" >/dev/null || uci set "wireless.$radio=wifi-device"
    uci set "wireless.$radio.channel=$2" && uci commit wireless
    ;;
# "CHANNEL,A,B," lines (B of A time units busy) as a test wrote them.
get_chan_util)
    [ "$2" = if2G ] || { echo "vnwhc_channel.sh: get_chan_util: unknown band '$2'" >&2; exit 1; }
    util="$VN_SYSROOT/sim/hw/chan_util/$2"
    [ ! -r "$util" ] || cat "$util"
    ;;
*)
    echo "vnwhc_channel.sh: unknown command: $1" >&2
    exit 1
    ;;
esac
