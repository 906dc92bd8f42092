// The LAN MAC each RE announced when it connected ("mqtt_conn_re"): the
// broker vouches for the address of a message, not for what an answer says,
// so a topology answer must name the MAC its sender announced.
#pragma once

// CAP: the MAC announced from ip; a later announcement replaces it.
void announced_mac_note(const char *ip, const char *mac);

// CAP: whether a topology answer from ip may name lan_mac. An address that
// announced nothing (an RE connected before this daemon started) keeps the
// MAC of its first answer. A refusal is logged once per address and MAC.
bool announced_mac_allows(const char *ip, const char *lan_mac);
