// The node's configuration and state record and its loading at start-up.
#pragma once

#include <cstdint>

// Text fields are NUL-terminated arrays of the size given; a longer value is
// cut so that the terminator fits. A field here is a setting, read at start
// (or re-read by its loader); a handler that stores a new value of a setting
// or is told of one mirrors it here (bind, IPTV, the 2.4 GHz adjustment
// switch). State that the daemon works out at run time lives with the feature
// that writes it, or beside the lowest library that reads it.
struct node_config {
    uint8_t is_router;
    uint8_t is_wifiap;
    uint8_t is_whc_cap;
    uint8_t is_whc_re;
    uint8_t is_lanap;
    uint8_t support_new_topo;
    char cap_ip[16];  // the broker host an RE last read (the connection's reload writes it)
    uint8_t has_guest;
    uint32_t guest_netmask;  // host byte order
    uint32_t guest_ipaddr;   // host byte order
    uint8_t has_lan;
    char lan_gateway[16];
    uint32_t lan_netmask;  // host byte order
    uint32_t lan_ipaddr;   // host byte order
    char lan_ip[16];
    char lan_mac[18];
    char ifname_2G[16];
    char ifname_5G[16];
    char ifname_5GH[16];
    char apclient_2G[16];
    char apclient_5G[16];
    char ifname_guest_2G[16];
    char ifname_guest_5G[16];
    char ifname_lan_ap[16];
    char wifi5_bk_2G[16];
    char wifi5_bk_5G[16];
    char ifname_mlo_2G[16];
    char ifname_mlo_5G[16];
    int bind_status;
    int bind_record;
    char model[16];
    char rom_version[20];
    int mesh_version;
    int is_tri_band;
    uint8_t support_6g;
    int product;  // 0 unknown, 1 "ac...", 2 "ap..."
    uint8_t ch2g_adj_en;
    uint8_t bhap_enable;  // 255 when it could not be read
    uint8_t mesh_iptv;
    uint8_t mesh_guest;
    uint8_t iptv_enable;
    uint16_t iptv_vlan;
    uint8_t iptv_port_num;
    char iptv_ports[8][16];
    uint8_t support_scan_for_cap;
    uint8_t wifi_eno;
};

extern node_config cfg;

// The firmware's LAN address when network.lan has no "ipaddr".
constexpr char default_lan_gateway[] = "192.168.10.1";

// Fills cfg at start-up: 0, or -1 when a step failed (the later ones are skipped).
int config_init();

// Loaders: 0 on success, non-zero when the package cannot be loaded.
int config_get_netmode();
int config_get_model();
int config_get_network();
int config_get_misc();
int config_get_bind();
int config_get_mesh_version();
// 0, or -1 when "mesh_cmd is_tri_band" gives nothing.
int config_get_dev_type();
// Refreshes the IPTV block: 0, 1 when port_service cannot be loaded, or
// iptv_bad_vlan when its vlan is not 0..4094 (IPTV is then off).
constexpr int iptv_bad_vlan = 2;
int config_get_iptv();

int get_product(int *product);
int get_ap_bh_enable_status(uint8_t *enable);
void get_channel_adj_enable(uint8_t *enable);
