#!/bin/sh
# Applies the Wi-Fi settings the daemon received ("key:=value" lines in
# /var/run/vn_whc_sync) to this node's wireless UCI. Values are file content
# and reach uci only as single arguments.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin vnwhc_info_sync.sh "$@"
. "$VN_SYSROOT/usr/lib/sim/wifi_sync.sh"
settings="$VN_SYSROOT/var/run/vn_whc_sync"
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
    done
done < "$settings"
uci commit wireless
