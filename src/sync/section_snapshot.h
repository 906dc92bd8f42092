// The Wi-Fi settings text the CAP sends, held with its digest: a reply to an
// RE that is out of step goes out at once with the current text (read again
// only when the committed wireless file changed), and the CAP's digest is
// always that of the newest text it has read or relayed, never of an older
// one. (The access list is built from UCI at each send
// through the UCI port and needs no snapshot.)
#pragma once

#include <cstddef>
#include <string>

// What the settings text may hold: the CAP reads at most this much of it.
inline constexpr size_t syncbuf_size = 8192;

// Reads this node's Wi-Fi settings text ("mesh_cmd syncbuf") again and makes
// it current, with wifi_md5 its short digest. False (logged) when it cannot
// be read: the snapshot and wifi_md5 stay as they were. Only a CAP keeps the
// text; an RE needs the digest alone.
bool wifi_snapshot_refresh();
// A text relayed as the new Wi-Fi settings becomes the current one.
void wifi_snapshot_take(const char *text);
// The current Wi-Fi settings text, read first when none is held, wifi_md5
// was not drawn from it or the committed wireless file changed since (a
// "uci commit wireless" by any other tool); null when none can be had.
const std::string *wifi_snapshot();
// Before the CAP compares an RE's digest with its own: a held text whose
// wireless file was committed since is read again, with its digest, so REs
// that agree with the old settings are sent the new ones.
void wifi_snapshot_follow_commits();

