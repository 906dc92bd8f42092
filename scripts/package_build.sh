#!/bin/sh
# Builds the router package as an OpenWrt tree's cmake.mk does, where no
# firmware tree is at hand: a copy of exactly the sources the package's
# Build/Prepare copies (VN_PREPARE_SOURCES in packaging/openwrt/Makefile),
# configured with cmake.mk's cache variables and the package's CMAKE_OPTIONS
# against platform libraries in a prefix that stands for the SDK's staging
# folder, built with Ninja, installed with DESTDIR. Then it checks that the
# install holds exactly the files the package's install step takes, and that
# the daemon needs no shared library beyond the package's DEPENDS.
# Usage: scripts/package_build.sh [LIBRARY_PREFIX [WORK_DIR]]
#   LIBRARY_PREFIX: default build/openwrt (scripts/openwrt_libs.sh)
#   WORK_DIR: default build-package (the build folder, its build and install)
set -eu
cd "$(dirname "$0")/.."
repo=$PWD
makefile=$repo/packaging/openwrt/Makefile
libs=$(cd "${1:-build/openwrt}" && pwd)
work=${2:-build-package}
jobs=$(nproc)

fail() {
    echo "package_build: $*" >&2
    exit 1
}

# A make variable's value, continuation lines joined.
make_value() {  # make_value 'NAME:=' or 'NAME +='
    awk -v start="$1" '
        !on { l = $0; sub(/^[ \t]*/, "", l) }
        !on && substr(l, 1, length(start)) == start { on = 1; $0 = substr(l, length(start) + 1) }
        on { more = sub(/\\$/, ""); printf "%s ", $0; if (!more) exit }' "$makefile" | tr '\t' ' '
}

sources=$(make_value 'VN_PREPARE_SOURCES:=')
[ -n "$sources" ] || fail "no VN_PREPARE_SOURCES in $makefile"
grep -q 'cf - $(VN_PREPARE_SOURCES)' "$makefile" || fail "Build/Prepare does not copy VN_PREPARE_SOURCES"
grep -q 'PKG_FILE_DEPENDS:=.*$(VN_PREPARE_SOURCES)' "$makefile" || fail "PKG_FILE_DEPENDS does not name VN_PREPARE_SOURCES"
options=$(make_value 'CMAKE_OPTIONS +=')
depends=$(make_value 'DEPENDS:=')

rm -rf "$work"
mkdir -p "$work/build-dir" "$work/install"
work=$(cd "$work" && pwd)
# shellcheck disable=SC2086
tar -C "$repo" -cf "$work/sources.tar" $sources
tar -C "$work/build-dir" -xf "$work/sources.tar"

# cmake.mk's variables for a native build. The workstation has no maker's
# credential library: the copy's own stand-in takes its place.
# shellcheck disable=SC2086
cmake --no-warn-unused-cli -G Ninja -S "$work/build-dir" -B "$work/build-dir/build" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_STRIP=: -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_PREFIX_PATH="$libs" -DCMAKE_SKIP_RPATH=TRUE \
    -DCMAKE_EXPORT_PACKAGE_REGISTRY=FALSE -DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=FALSE -DBUILD_TESTING=OFF \
    $options -DVN_WERROR=ON -DVN_MQTT_AUTH_LIBRARY=mqtt_auth_sim >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configure failed"; }
ninja -C "$work/build-dir/build" -j"$jobs" >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log" >&2; fail "build failed"; }
DESTDIR="$work/install" ninja -C "$work/build-dir/build" install >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "install failed"; }

# The install holds what Package/install takes from $(PKG_INSTALL_DIR), and
# nothing else.
wanted=$(grep -o '$(PKG_INSTALL_DIR)/[^ ]*' "$makefile" | sed 's|^$(PKG_INSTALL_DIR)/||' | sort)
[ -n "$wanted" ] || fail "Package/install takes nothing from the install"
installed=$(cd "$work/install" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$wanted" ] || fail "installed files differ from the package's:
installed:
$installed
package:
$wanted"
daemon=$work/install/usr/sbin/vn_info_sync_mqtt
[ -x "$daemon" ] || fail "the daemon is not executable"
[ -x "$work/install/etc/init.d/vn_info_sync_mqtt" ] || fail "the init script is not executable"
head -1 "$work/install/etc/init.d/vn_info_sync_mqtt" | grep -qx '#!/bin/sh /etc/rc.common' ||
    fail "the init script is not an rc.common service"
grep -q "^config daemon 'main'" "$work/install/etc/config/vn_info_sync_mqtt" ||
    fail "the settings file has no main section"

# Each shared library the daemon needs, and the package that ships it on a
# router; the C library's parts come with every image.
package_of() {
    case $1 in
    libc.so.* | libm.so.* | libpthread.so.* | librt.so.* | libdl.so.* | ld-*.so* | libgcc_s.so.*) echo libc ;;
    libstdc++.so.*) echo libstdcpp ;;
    libubox.so*) echo libubox ;;
    libubus.so*) echo libubus ;;
    libuci.so*) echo libuci ;;
    libblobmsg_json.so*) echo libblobmsg-json ;;
    libjson-c.so*) echo libjson-c ;;
    libmosquitto.so*) echo libmosquitto-ssl ;;
    libmbedcrypto.so* | libmbedtls.so* | libmbedx509.so*) echo libmbedtls ;;
    libiwinfo.so*) echo libiwinfo ;;
    *) echo "" ;;
    esac
}
needed=$(readelf -d "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
    pkg=$(package_of "$lib")
    [ -n "$pkg" ] || fail "the daemon needs $lib, which no package it depends on ships"
    [ "$pkg" = libc ] && continue
    case " $depends " in
    *" +$pkg "*) ;;
    *) fail "the daemon needs $lib of $pkg, which is not in DEPENDS ($depends)" ;;
    esac
done
echo "package_build: installed $(echo "$installed" | tr '\n' ' ')"
echo "package_build: the daemon needs $(echo "$needed" | tr '\n' ' ')"
