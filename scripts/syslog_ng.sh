#!/bin/sh
# Unpacks Debian's syslog-ng (syslog-ng-core and those of its libraries that
# the machine lacks) into a prefix in the build tree, build/syslog-ng, for
# the simulated nodes. The package is never installed: it conflicts with the
# machine's own logger (rsyslog), which installing it would remove.
# A stamp with the version unpacked makes a second run only a check.
# Usage: scripts/syslog_ng.sh [PREFIX]
set -eu
cd "$(dirname "$0")/.."
prefix=${1:-$PWD/build/syslog-ng}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
stamp=$prefix/.stamp

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

candidate() {
    apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p'
}

# The libraries syslog-ng-core depends on that are not installed here.
missing_libs() {
    apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
        --no-enhances syslog-ng-core 2>/dev/null |
        sed -n 's/^ *|\{0,1\}Depends: \(lib[^ <>]*\)$/\1/p' | sort -u |
        while read -r lib; do installed "$lib" || echo "$lib"; done
}

version=$(candidate syslog-ng-core)
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
    $SUDO apt-get update -qq
    version=$(candidate syslog-ng-core)
fi
[ -n "$version" ] && [ "$version" != "(none)" ] || { echo "syslog_ng: no syslog-ng-core in the archive" >&2; exit 1; }
# The stamp names the version unpacked; the libraries come with it.
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -x "$prefix/usr/sbin/syslog-ng" ]; then
    exit 0
fi
want="syslog-ng-core $(missing_libs | tr '\n' ' ')"

echo "syslog_ng: unpacking $want into $prefix"
work=$prefix/.work
rm -rf "${prefix:?}"/* "$stamp"
mkdir -p "$work"
# As root apt drops to its own user to download, which may not write here.
sandbox=""
[ "$(id -u)" -ne 0 ] || sandbox="-o APT::Sandbox::User=root"
# shellcheck disable=SC2086
(cd "$work" && apt-get -qq $sandbox download $want)
for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$prefix"
done
rm -rf "$work"
printf '%s' "$version" > "$stamp"
