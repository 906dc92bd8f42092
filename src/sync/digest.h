// Section digests: one short text per settings section, compared between the
// CAP and each RE to decide which sections must be sent again.
#pragma once

#include <string>
#include <string_view>

// Lower-case hex MD5 of text up to its NUL into out (33 bytes): doMd5 keeps
// the first 31 digits (every node compares these), doFullMd5 all 32. Both do
// nothing when either pointer is null.
void doMd5(const char *text, char *out);
void doFullMd5(const char *text, char *out);
// All 32 lower-case hex digits of the MD5 of bytes (as md5sum prints them).
std::string md5_of(std::string_view bytes);

// Each recomputes one section's digest from this node's own settings; a
// failure is logged and leaves the digest as it was.
void init_wifi_md5();
void init_wifictl_md5();
void init_access_md5();
void init_backhaul_md5();
void init_smartcontroller_md5();
// Every section's, in the order the sections' entries give for the start.
void init_section_digests();
// An RE's apply script stages its Wi-Fi settings with "uci set" and writes
// them with "uci commit wireless"; one cut off in between (killed, time
// limit, a crash of the node) leaves them staged, where every reader of the
// settings sees values the radios do not run. This discards them, as
// "uci revert wireless" does (logged when there were any), so that the
// digests are taken from the committed settings. The wireless package is the
// only one an apply script stages; the access and backhaul digests read it
// too.
void revert_staged_wireless();

struct feature;
// Computes the section digests before anything reads them (mesh version 2
// and later, where digests are exchanged).
extern const feature digest_feature;

// Sets ozled.settings.<option> and commits it: 0, or -1 when no UCI context
// can be had or the change cannot be written.
int uci_set_ozled_value(const char *option, const char *value);
// Draws a new LED tag into both ozled tags and stores them in UCI.
void ozled_tag_renew();
