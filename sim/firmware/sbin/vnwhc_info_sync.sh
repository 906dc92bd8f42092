#!/bin/sh
# Applies the Wi-Fi settings the daemon received ("key:=value" lines in
# /var/run/vn_whc_sync) to this node's wireless UCI. Values are file content
# and reach uci only as single arguments.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin vnwhc_info_sync.sh "$@"
. "$VN_SYSROOT/usr/lib/sim/wifi_sync.sh"
settings="$VN_SYSROOT/var/run/vn_whc_sync"
# Hold switch, for tests: the one run that finds $VN_SYSROOT/sim/hold/<this
# script> claims it (renamed to "<this script>.held", holding the script's
# pid) and stops after its first `uci set`, until that file is removed: a
# router's slow Wi-Fi reload, or a script caught between its sets and its
# commit. Later runs go through.
hold="$VN_SYSROOT/sim/hold/vnwhc_info_sync.sh"
held=
if mv "$hold" "$hold.$$" 2>/dev/null; then
    echo $$ > "$hold.$$"
    mv "$hold.$$" "$hold.held"
    held="$hold.held"
fi
if [ ! -r "$settings" ]; then
    echo "vnwhc_info_sync.sh: cannot read $settings" >&2
    exit 1
fi
while IFS= read -r line || [ -n "$line" ]; do
    key=${line%%:=*}
    [ "$key" != "$line" ] || continue
    value=${line#*:=}
    for option in $(wifi_sync_options "$key"); do
        uci set "wireless.$option=$value" || exit 1
        while [ -n "$held" ] && [ -e "$held" ]; do
            sleep 0.1
        done
        held=
    done
done < "$settings"
uci commit wireless
