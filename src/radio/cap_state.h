// What the CAP compares with each description and reads from its firmware:
// its own radio channels. Read when they can have changed (first use, after
// its own settings changed, or once they are a few seconds old), not per
// description received.
#pragma once

enum class cap_band { chan_2g, chan_5g, chan_5g_nbh, chan_6g, count };

// The CAP's channel on this band ("/sbin/vnwhc_channel.sh get_<band>", 0
// when the script gives nothing), read again when older than a few seconds.
int cap_channel(cap_band band);
// The CAP's settings changed (its apply steps, a relayed settings text, a
// bus event about its radios): the next use reads every band again.
void cap_state_invalidate();
