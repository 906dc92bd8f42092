#!/bin/sh
# Installs every build and test dependency from Debian's archive, then builds
# the router's platform libraries into build/openwrt (scripts/openwrt_libs.sh).
# Idempotent: when everything is present it only checks and returns.
set -eu

PACKAGES="build-essential cmake pkg-config libgtest-dev libgmock-dev \
libjson-c-dev libmbedtls-dev libmosquitto-dev mosquitto mosquitto-clients mosquitto-dev \
git openssl lua5.4 python3 python3-pytest python3-pytest-xdist python3-paho-mqtt \
clang libclang-rt-14-dev graphviz ninja-build busybox iproute2 nftables iptables"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
    echo "setup: installing:$missing"
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

"$(dirname "$0")/openwrt_libs.sh"
"$(dirname "$0")/syslog_ng.sh"
