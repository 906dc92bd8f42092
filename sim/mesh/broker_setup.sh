#!/bin/sh
# TLS material and broker configuration for one mesh.
#
# Usage: broker_setup.sh DIR CAP_ADDRESS BH_KEY_FILE PLUGIN_PATH [PORT]
#
#   DIR          folder for everything made here (created, owner-only)
#   CAP_ADDRESS  IPv4 address the broker listens on (the CAP's address)
#   BH_KEY_FILE  file whose first line is the mesh backhaul key; the broker
#                plugin reads it, so the configuration holds no key in clear
#   PLUGIN_PATH  the credential-check plugin (build/lib/mqtt_auth_plugin.so)
#   PORT         listener port, 8883 unless given (tests pick a free one)
#
# The plugin lets only the CAP's own daemon, which connects from
# CAP_ADDRESS, act as the CAP; see sim/mqtt_auth/access.h.
#
# Makes a fresh CA (DIR/ca.crt, DIR/ca.key) and a broker certificate for
# CAP_ADDRESS signed by it (DIR/broker.crt, DIR/broker.key), and writes
# DIR/mosquitto.conf (log DIR/mosquitto.log, pid file DIR/mosquitto.pid).
# Keys are readable by their owner only. Prints the path of the CA
# certificate, which every node of the mesh needs as its broker trust anchor.
#
# Start the broker with: mosquitto -c DIR/mosquitto.conf
set -eu

usage() {
    echo "usage: $0 DIR CAP_ADDRESS BH_KEY_FILE PLUGIN_PATH [PORT]" >&2
    exit 2
}

fail() {
    echo "broker_setup: $*" >&2
    exit 1
}

# Paths are written into the broker configuration, one option a line.
check_path() {
    case "$2" in
        "" | *[!A-Za-z0-9._/+@%:=,-]*) fail "$1 must be a path without spaces or special characters: '$2'" ;;
    esac
}

absolute() {
    case "$1" in
        /*) echo "$1" ;;
        *) echo "$(pwd)/$1" ;;
    esac
}

[ $# -eq 4 ] || [ $# -eq 5 ] || usage
dir=$(absolute "$1")
address=$2
key_file=$(absolute "$3")
plugin=$(absolute "$4")
port=${5:-8883}
message_size_limit=4194304

check_path DIR "$dir"
check_path BH_KEY_FILE "$key_file"
check_path PLUGIN_PATH "$plugin"

case "$address" in
    *[!0-9.]* | "" | .* | *. | *..*) fail "CAP_ADDRESS must be an IPv4 address: '$address'" ;;
esac
[ "$(echo "$address" | tr -cd . | wc -c)" -eq 3 ] || fail "CAP_ADDRESS must be an IPv4 address: '$address'"
for part in $(echo "$address" | tr . ' '); do
    [ "$part" -le 255 ] || fail "CAP_ADDRESS must be an IPv4 address: '$address'"
done

case "$port" in
    "" | *[!0-9]*) fail "PORT must be a number: '$port'" ;;
esac
[ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "PORT out of range: $port"

[ -r "$key_file" ] && [ -s "$key_file" ] || fail "cannot read the backhaul key file $key_file"
[ -r "$plugin" ] || fail "cannot read the plugin $plugin"
command -v openssl >/dev/null || fail "openssl not found"

umask 077
mkdir -p "$dir"
chmod 700 "$dir"

ssl() {
    if ! out=$(openssl "$@" 2>&1); then
        echo "$out" >&2
        fail "openssl $1 failed"
    fi
}

cat >"$dir/ca.ext" <<EOF
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
cat >"$dir/broker.ext" <<EOF
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:$address
authorityKeyIdentifier = keyid
EOF

rm -f "$dir/ca.key" "$dir/ca.crt" "$dir/broker.key" "$dir/broker.csr" "$dir/broker.crt" "$dir/ca.srl"
ssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/ca.key"
ssl req -new -key "$dir/ca.key" -subj "/CN=vn mesh CA $address" -out "$dir/ca.csr"
ssl x509 -req -in "$dir/ca.csr" -signkey "$dir/ca.key" -days 3650 -sha256 \
    -extfile "$dir/ca.ext" -out "$dir/ca.crt"
ssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/broker.key"
ssl req -new -key "$dir/broker.key" -subj "/CN=$address" -out "$dir/broker.csr"
ssl x509 -req -in "$dir/broker.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 3650 -sha256 -extfile "$dir/broker.ext" -out "$dir/broker.crt"
rm -f "$dir/ca.csr" "$dir/broker.csr" "$dir/ca.ext" "$dir/broker.ext" "$dir/ca.srl"
chmod 600 "$dir/ca.key" "$dir/broker.key"
chmod 644 "$dir/ca.crt" "$dir/broker.crt"

# Started as root, mosquitto would switch to its own user and then could not
# read the owner-only key files: it keeps running as whoever sets it up.
user=$(id -un)

cat >"$dir/mosquitto.conf" <<EOF
# Broker of the mesh whose CAP is $address (written by broker_setup.sh).
per_listener_settings false
allow_anonymous false
persistence false
user $user
pid_file $dir/mosquitto.pid
log_dest file $dir/mosquitto.log
log_type error
log_type warning
log_type notice
log_type information
connection_messages true
log_timestamp true
log_timestamp_format %Y-%m-%dT%H:%M:%S

plugin $plugin
plugin_opt_bh_key_file $key_file
plugin_opt_cap_address $address

# The largest message of the protocol is the CAP's configuration file set,
# which the nodes bound to 1 MiB of file content; as JSON text a
# configuration file grows at most twice (escaped quotes, slashes, line
# ends). Anything larger is no message of the mesh.
message_size_limit $message_size_limit

listener $port $address
cafile $dir/ca.crt
certfile $dir/broker.crt
keyfile $dir/broker.key
tls_version tlsv1.2
EOF
chmod 600 "$dir/mosquitto.conf"

echo "$dir/ca.crt"
