#!/bin/sh
# The number of client devices online: one line each in $VN_SYSROOT/sim/hw/clients.
. "$VN_SYSROOT/usr/lib/sim/stub.sh"
stub_begin online_clients.sh "$@"
if [ -r "$VN_SYSROOT/sim/hw/clients" ]; then
    awk 'END { print NR }' "$VN_SYSROOT/sim/hw/clients"
else
    echo 0
fi
