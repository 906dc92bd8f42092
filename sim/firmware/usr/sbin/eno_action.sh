#!/bin/sh
# The firmware's onboarding actions.
#   get_re_info: writes the RE's document to /tmp/eno_output.json (a copy of
#       ROOT/sim/eno/re_info.json when a test wrote one, else a small default),
#       then /tmp/eno_is_done. With a number of seconds in ROOT/sim/eno/delay
#       the done flag comes that much after the script has ended, as when the
#       firmware gathers the document in the background.
#   radar_opt: only recorded.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin eno_action.sh "$@"

[ "$1" = get_re_info ] || exit 0
out="$VN_SYSROOT/tmp/eno_output.json"
done_flag="$VN_SYSROOT/tmp/eno_is_done"
if [ -r "$VN_SYSROOT/sim/eno/re_info.json" ]; then
    cp "$VN_SYSROOT/sim/eno/re_info.json" "$out" || exit 1
else
    read -r mac < "$VN_SYSROOT/sim/hw/br-lan.mac"
    printf '{"mac":"%s","model":"VN-SIM","eno":1}\n' "$mac" > "$out" || exit 1
fi
delay=0
[ -r "$VN_SYSROOT/sim/eno/delay" ] && read -r delay < "$VN_SYSROOT/sim/eno/delay"
case $delay in
'' | *[!0-9]* | 0) touch "$done_flag" ;;
*) (sleep "$delay" && touch "$done_flag") > /dev/null 2>&1 < /dev/null & ;;
esac
