#!/bin/sh
# Builds the router's platform libraries (libubox, ubus, uci, libnl-tiny,
# iwinfo) from their public sources into a prefix in the build tree:
#   build/openwrt/{bin,sbin,lib,include}
# The sources are the tarballs in the folder VN_OPENWRT_SRC names (or its
# older/), or, where it is unset, a clone of each public repository at the
# commit. A library whose stamp shows its commit is not built again.
# Usage: scripts/openwrt_libs.sh [--older] [PREFIX]
#   --older: the commits of 2023-2024 that older firmware SDKs ship (libuci
#   before uci_set_conf2dir), for a compile-and-link check; libnl-tiny is the
#   pinned one.
set -eu
cd "$(dirname "$0")/.."
set_name=pinned
if [ "${1:-}" = --older ]; then
    set_name=older
    shift
fi
prefix=${1:-$PWD/build/openwrt}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
work=$prefix/.work
jobs=$(nproc)

# name commit, in build order (each needs the ones before it).
PINNED="libubox 1aa36ee774c8db4d7a396903e0d2e1fb79ee8bf1
ubus 3cc98db1a422dcf560f2d6347fd410f17565a89d
uci 66127cd76c5d0bd46d5a90302cc6110f53a4e2f8
libnl-tiny feca1d341d4baa9579ec62762672aa0f20edf564
iwinfo f5dd57a84cc31a403a1383dd14944fa2e2b5824a"

OLDER="libubox eb9bcb64185ac155c02cc1a604692c4b00368324
ubus 65bb027054def3b94a977229fd6ad62ddd32345b
uci 10f7996ec29449915640acca5d65b592365a4b14
libnl-tiny feca1d341d4baa9579ec62762672aa0f20edf564
iwinfo 79a96150647110fb03852bc321bd37159d63ae1a"

fetch() {  # fetch NAME COMMIT DEST: the unchanged sources in DEST
    name=$1 commit=$2 dest=$3
    rm -rf "$dest"
    if [ -n "${VN_OPENWRT_SRC:-}" ]; then
        short=$(printf %.12s "$commit")
        tarball=$VN_OPENWRT_SRC/$name-$short.tar.gz
        [ -f "$tarball" ] || tarball=$VN_OPENWRT_SRC/older/$name-$short.tar.gz
        [ -f "$tarball" ] || { echo "openwrt_libs: no $name-$short.tar.gz in $VN_OPENWRT_SRC" >&2; exit 1; }
        mkdir -p "$dest"
        tar -xzf "$tarball" -C "$dest" --strip-components=1
    else
        git init -q "$dest"
        git -C "$dest" fetch -q --depth 1 "https://github.com/openwrt/$name.git" "$commit"
        git -C "$dest" checkout -q FETCH_HEAD
    fi
}

build_cmake() {  # build_cmake SRC BUILD [cmake options...]
    src=$1 bld=$2
    shift 2
    cmake --no-warn-unused-cli -S "$src" -B "$bld" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_RPATH="$prefix/lib" \
        -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF -DUNIT_TESTING=OFF "$@" >/dev/null 2>&1
    cmake --build "$bld" -j"$jobs" >/dev/null
    cmake --install "$bld" >/dev/null
}

# iwinfo has a plain Makefile: glibc hides struct ucred and FNM_CASEFOLD
# without _GNU_SOURCE; its link line names the libraries before the objects,
# which Debian's default --as-needed would drop; its CLI rule does not depend
# on its library rule, so the two are made one after the other.
build_iwinfo() {  # build_iwinfo SRC
    src=$1
    flags="CFLAGS=-O2 -g -D_GNU_SOURCE -I$prefix/include -I$prefix/include/libnl-tiny"
    ldflags="LDFLAGS=-L$prefix/lib -Wl,-rpath,$prefix/lib"
    cc="CC=${CC:-cc} -Wl,--no-as-needed"
    make -C "$src" -j"$jobs" "$cc" "$flags" "$ldflags" BACKENDS=nl80211 FPIC=-fPIC libiwinfo.so >/dev/null 2>&1
    make -C "$src" "$cc" "$flags" "$ldflags" BACKENDS=nl80211 FPIC=-fPIC iwinfo >/dev/null 2>&1
    mkdir -p "$prefix/lib" "$prefix/bin" "$prefix/include"
    cp -P "$src"/libiwinfo.so* "$prefix/lib/"
    cp "$src/iwinfo" "$prefix/bin/"
    cp -R "$src/include/." "$prefix/include/"
}

if [ "$set_name" = older ]; then commits=$OLDER; else commits=$PINNED; fi
echo "$commits" | while read -r name commit; do
    stamp=$prefix/.stamp-$name
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$commit" ]; then
        continue
    fi
    echo "openwrt_libs: building $name at $(printf %.12s "$commit")" \
        "from ${VN_OPENWRT_SRC:-https://github.com/openwrt/$name}"
    src=$work/$name
    fetch "$name" "$commit" "$src"
    case $name in
    iwinfo) build_iwinfo "$src" ;;
    *) build_cmake "$src" "$work/$name-build" ;;
    esac
    echo "$commit" >"$stamp"
done
