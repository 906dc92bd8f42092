# The Wi-Fi settings that travel between nodes, and where each is kept in
# this node's wireless UCI. Shared by `mesh_cmd syncbuf` (which prints them)
# and /sbin/vnwhc_info_sync.sh (which applies them), so that a node that
# applied what another printed prints the same text.

# In the order of the settings file.
WIFI_SYNC_KEYS="ssid_2g ssid_5g pswd_2g pswd_5g mgmt_2g mgmt_5g hidden_2g hidden_5g disabled_2g disabled_5g
ch_2g ch_5g bw_2g bw_5g gst_disab gst_ssid gst_pswd gst_mgmt timezone"

# The wireless options (section.option) of a key; the first one is printed.
# wl1/wl0 are the 2.4/5 GHz front-haul interfaces, guest_2g/guest_5g the
# guest network, mesh_sync the radio-wide and system settings.
wifi_sync_options() {
    case $1 in
    ssid_2g) echo wl1.ssid ;;
    ssid_5g) echo wl0.ssid ;;
    pswd_2g) echo wl1.key ;;
    pswd_5g) echo wl0.key ;;
    mgmt_2g) echo wl1.encryption ;;
    mgmt_5g) echo wl0.encryption ;;
    hidden_2g) echo wl1.hidden ;;
    hidden_5g) echo wl0.hidden ;;
    disabled_2g) echo wl1.disabled ;;
    disabled_5g) echo wl0.disabled ;;
    ch_2g | ch_5g | bw_2g | bw_5g | timezone) echo "mesh_sync.$1" ;;
    gst_disab) echo guest_2g.disabled guest_5g.disabled ;;
    gst_ssid) echo guest_2g.ssid guest_5g.ssid ;;
    gst_pswd) echo guest_2g.key guest_5g.key ;;
    gst_mgmt) echo guest_2g.encryption guest_5g.encryption ;;
    esac
}

# $1 as the inside of a JSON string: quote, backslash and control
# characters escaped, everything else as it is.
wifi_sync_json_escape() {
    printf '%s' "$1" | awk '
        BEGIN { for (i = 1; i < 32; i++) ctl[sprintf("%c", i)] = sprintf("\\u%04x", i) }
        {
            out = ""
            for (i = 1; i <= length($0); i++) {
                c = substr($0, i, 1)
                if (c == "\\") out = out "\\\\"
                else if (c == "\"") out = out "\\\""
                else if (c in ctl) out = out ctl[c]
                else out = out c
            }
            printf "%s%s", (NR > 1 ? "\\u000a" : ""), out
        }'
}
