#!/bin/sh
# Heap allocations per description on the CAP, from valgrind's DHAT:
#   bench/des_alloc.sh [BIN_DIR [OTHER_BIN_DIR]]   (default build/bin; needs bench_des_alloc)
# With a second folder (another build's bin, e.g. of a commit built with
# bench/builds.py's worktree) both are measured and the ratios printed.
# The node root is an empty folder: the CAP's channel script is missing there
# and reads as no channel.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
total() {
    VN_SYSROOT=$root valgrind --tool=dhat --dhat-out-file=/dev/null "$1/bench_des_alloc" "$2" 2>&1 |
        awk -v pid="" '/^==[0-9]+== DHAT/ && pid == "" { pid = $1 }
                       $1 == pid && /Total:/ { gsub(",", ""); print $3, $6; exit }'
}
# "bytes allocations" of one description
per_description() {
    set -- "$1" $(total "$1" 1) $(total "$1" 101)
    echo "$(( ($4 - $2) / 100 )) $(( ($5 - $3) / 100 ))"
}
bin=${1:-build/bin}
set -- "$bin" "${2:-}" $(per_description "$bin")
echo "$1: per description $3 bytes in $4 allocations"
if [ -n "$2" ]; then
    other=$2
    set -- "$@" $(per_description "$other")
    echo "$other: per description $5 bytes in $6 allocations"
    awk -v b="$3" -v a="$4" -v ob="$5" -v oa="$6" 'BEGIN {
        printf "ratio (first/second): bytes %.2f, allocations %.2f\n", ob ? b / ob : 0, oa ? a / oa : 0 }'
fi
