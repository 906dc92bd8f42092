// What the status object shows of the sync, fed by the features as it
// happens: on the CAP, each RE's sections as its last description compared
// them; on an RE, the last apply of each section. Changes of state are
// logged once, at the default level. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "config/node_table.h"
#include "mqtt/feature_hub.h"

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
};

struct section_apply {
    time_t time = 0;  // 0: none yet
    bool ok = false;
    int exit_status = 0;  // the script's exit status, or 128 + signal
};

// What the status object shows of one settings section; the section's
// feature holds it beside its entry.
struct section_status {
    section_apply apply;               // RE: its last apply
    re_section_state res[hw_node_max];  // CAP: each RE's, by node table slot
};

// CAP: the comparison of one description from the RE of node table slot
// index: each section that took part, and whether it differed (and was sent).
struct section_compare {
    struct outcome {
        const settings_section *section;
        bool compared;
        bool differs;
    };
    outcome sections[hub_sections_max] = {};
    size_t count = 0;
    void note(const settings_section &s, bool compared, bool differs) {
        if (count < hub_sections_max)
            sections[count++] = {&s, compared, differs};
    }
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

// RE: a section's apply script ended with wait status status (a worker's).
void status_applied(const settings_section &s, int status);
const section_apply &status_apply(const settings_section &s);

// Clears every record (start, tests).
void status_reset();
