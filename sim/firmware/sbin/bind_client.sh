#!/bin/sh
# The firmware's binding script.
#   bind_remote HARDWARE SN VERSION IP RECORD CHANNEL  (CAP): obtains the RE's
#       binding and has it delivered to the REs as a "bind" message through
#       the CAP's relay, as the maker's cloud would.
#   bind_me DEVICE_ID SIGN RECORD [LOCATION SERVER]  (RE): a binding made for
#       this node (DEVICE_ID "SIM-" and its serial) binds it under RECORD;
#       one made for another node is ignored.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin bind_client.sh "$@"

json_text() {
    printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'
}

case $1 in
bind_remote)
    sn=$(json_text "$3")
    record=$(json_text "$6")
    binding="{\"record\":\"$record\",\"deviceID\":\"SIM-$sn\",\"sign\":\"sig-$sn\"}"
    exec ubus call vn_info_sync_mqtt send_msg "{\"method\":\"bind\",\"payload\":\"$(json_text "$binding")\"}"
    ;;
bind_me)
    [ "$2" = "SIM-$(bdata get SN)" ] || exit 0
    uci set bind.info.status=1 && uci set "bind.info.record=$4" && exec uci commit bind
    ;;
esac
