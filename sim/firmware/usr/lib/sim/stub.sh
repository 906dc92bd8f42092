# Shared by every firmware stub: record the call, fail on request.
# Usage (first lines of a stub):  . "$VN_SYSROOT/usr/lib/sim/stub.sh"; stub_begin NAME "$@"
stub_begin() {
    _stub_name=$1
    shift
    mkdir -p "$VN_SYSROOT/sim/calls"
    # One line per call: the arguments, each quoted, so tests can read them back.
    _stub_line=""
    for _a in "$@"; do
        _stub_line="$_stub_line '$(printf '%s' "$_a" | sed "s/'/'\\\\''/g")'"
    done
    printf '%s\n' "${_stub_line# }" >> "$VN_SYSROOT/sim/calls/$_stub_name"
    if [ -e "$VN_SYSROOT/sim/fail/$_stub_name" ]; then
        echo "$_stub_name: failing on request" >&2
        exit 1
    fi
}
