# Shared by the stubs of the board's key=value stores (nvram, bdata, getmac,
# whcal): each keeps its keys in the node's file $VN_SYSROOT/sim/hw/TOOL, one
# KEY=VALUE a line. Sourced after stub.sh.

# Prints the value of KEY; a missing key prints nothing and fails.
hwkv_get() {
    [ -r "$VN_SYSROOT/sim/hw/$1" ] || return 1
    while IFS= read -r _kv_line || [ -n "$_kv_line" ]; do
        case $_kv_line in
        "$2="*)
            printf '%s\n' "${_kv_line#*=}"
            return 0
            ;;
        esac
    done < "$VN_SYSROOT/sim/hw/$1"
    return 1
}

# Sets KEY to VALUE: the file is written anew and renamed into place.
hwkv_set() {
    case $2 in
    '' | *=* | *'
'*)
        echo "$1: invalid key" >&2
        return 1
        ;;
    esac
    case $3 in
    *'
'*)
        echo "$1: a value is one line" >&2
        return 1
        ;;
    esac
    _kv_file=$VN_SYSROOT/sim/hw/$1
    mkdir -p "$VN_SYSROOT/sim/hw" || return 1
    {
        if [ -r "$_kv_file" ]; then
            while IFS= read -r _kv_line || [ -n "$_kv_line" ]; do
                case $_kv_line in
                "$2="*) ;;
                *) printf '%s\n' "$_kv_line" ;;
                esac
            done < "$_kv_file"
        fi
        printf '%s=%s\n' "$2" "$3"
    } > "$_kv_file.tmp" && mv -f "$_kv_file.tmp" "$_kv_file"
}

# The command line of a store tool: get KEY, set KEY VALUE, commit, sync.
hwkv_main() {
    _kv_tool=$1
    shift
    case $1 in
    get)
        [ $# -eq 2 ] || { echo "usage: $_kv_tool get KEY" >&2; exit 1; }
        hwkv_get "$_kv_tool" "$2"
        ;;
    set)
        [ $# -eq 3 ] || { echo "usage: $_kv_tool set KEY VALUE" >&2; exit 1; }
        hwkv_set "$_kv_tool" "$2" "$3"
        ;;
    commit | sync) ;;
    *)
        echo "$_kv_tool: unknown command: $1" >&2
        exit 1
        ;;
    esac
}
