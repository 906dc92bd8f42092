#!/bin/sh
# Heap allocations per description on the CAP, from valgrind's DHAT:
#   bench/des_alloc.sh [BIN_DIR]   (default build/bin; needs bench_des_alloc)
# The node root is an empty folder: the CAP's channel script is missing there
# and reads as no channel.
bin=${1:-build/bin}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
total() {
    VN_SYSROOT=$root valgrind --tool=dhat --dhat-out-file=/dev/null "$bin/bench_des_alloc" "$1" 2>&1 |
        awk -v pid="" '/^==[0-9]+== DHAT/ && pid == "" { pid = $1 }
                       $1 == pid && /Total:/ { gsub(",", ""); print $3, $6; exit }'
}
set -- $(total 1) $(total 101)
echo "$bin: per description $(( ($3 - $1) / 100 )) bytes in $(( ($4 - $2) / 100 )) allocations"
