# Shared by every firmware stub: record the call, fail or take long on request.
# Usage (first lines of a stub):  . "$VN_SYSROOT/usr/lib/sim/stub.sh"; stub_begin NAME "$@"
stub_begin() {
    _stub_name=$1
    shift
    [ -d "$VN_SYSROOT/sim/calls" ] || mkdir -p "$VN_SYSROOT/sim/calls"
    # One entry per call: the arguments, each single-quoted as for sh, so tests
    # can read them back exactly (a newline inside an argument stays inside its
    # quotes). Built without subshells, which would drop trailing newlines.
    _stub_line=""
    for _stub_arg in "$@"; do
        _stub_q=""
        while :; do
            case $_stub_arg in
            *\'*)
                _stub_pre=${_stub_arg%%\'*}
                _stub_q="$_stub_q$_stub_pre'\\''"
                _stub_arg=${_stub_arg#*\'}
                ;;
            *) break ;;
            esac
        done
        _stub_line="$_stub_line '$_stub_q$_stub_arg'"
    done
    printf '%s\n' "${_stub_line# }" >> "$VN_SYSROOT/sim/calls/$_stub_name"
    if [ -e "$VN_SYSROOT/sim/fail/$_stub_name" ]; then
        echo "$_stub_name: failing on request" >&2
        exit 1
    fi
    # A script that takes its time on the router, as long as the file says.
    if [ -r "$VN_SYSROOT/sim/slow/$_stub_name" ]; then
        read -r _stub_seconds < "$VN_SYSROOT/sim/slow/$_stub_name" || true
        case $_stub_seconds in
        '' | *[!0-9]*) ;;
        *) sleep "$_stub_seconds" ;;
        esac
    fi
}
