// What the status object shows of the sync, fed by the features as it
// happens: on the CAP, each RE's sections as its last description compared
// them; on an RE, the last apply of each section. Changes of state are
// logged once, at the default level. Loop thread only.
#pragma once

#include <cstdint>
#include <ctime>

enum class sync_section : uint8_t { wifi, wifictl, access, backhaul, smart, ozled };
constexpr int sync_sections = 6;
const char *sync_section_name(sync_section s);

// A section that still differs after this many sends in a row is out of step:
// a send that takes makes the next description match.
constexpr uint32_t out_of_step_sends = 2;
// An RE silent for this long is reported silent; the topology's offline
// check drops it later.
constexpr unsigned silent_after_s = 30;

struct re_section_state {
    bool compared = false;  // the CAP compares it (not the backhaul list)
    bool differs = false;
    time_t differs_since = 0;
    uint32_t sends = 0;  // since it last matched
};

struct re_sync_state {
    char ip[16] = {};
    bool out_of_step = false;
    bool silent = false;
    re_section_state sections[sync_sections];
};

// CAP: the comparison of one description from the RE of node table slot
// index; differs[s] for the compared sections, each of which was sent when
// it differed.
struct section_compare {
    bool compared[sync_sections] = {};
    bool differs[sync_sections] = {};
};
void status_re_compared(int index, const section_compare &c);
// CAP: the RE of slot index was heard (any accepted description); a new RE,
// or another RE in the slot, starts afresh.
void status_re_heard(int index, bool is_new);
// CAP: marks and logs the REs silent for silent_after_s (now in wall-clock
// seconds); called periodically.
void status_re_sweep(time_t now);
// CAP: slot index's state, or null when it holds no RE.
const re_sync_state *status_re_state(int index);

struct section_apply {
    time_t time = 0;  // 0: none yet
    bool ok = false;
    int exit_status = 0;  // the script's exit status, or 128 + signal
};
// RE: a section's apply script ended with wait status status (a worker's).
void status_applied(sync_section s, int status);
const section_apply &status_apply(sync_section s);

// Clears every record (start, tests).
void status_reset();
