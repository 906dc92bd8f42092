// The hub: the daemon's feature list as the walkers below the application
// see it. The application hands the list over once at start; the settings
// sections of the features are walked in the orders the protocol fixes,
// and each event is handed to every feature that reacts to it, in list
// order, so that two features reacting to one event both run.
#pragma once

#include <cstddef>

#include "mqtt/feature.h"

// Before the loop starts (and in tests); the list must outlive its use.
void feature_hub_set(feature_table features);

// The orders of the section walks. Each walk leaves out what has no place
// in it (position 0), and a section's second key where it has none.
enum class section_order {
    description,  // the digest keys of the description
    missing,      // the CAP's checks for a missing digest key
    start,        // the digests computed at start
    send,         // the comparisons and sends of the reconcile pass
    shown,        // the status object: sections by their first key's place in the description
};
constexpr size_t hub_sections_max = 16;
struct section_walk_step {
    const settings_section *section;
    const section_digest_key *key;  // null in the section orders (start, send, shown)
};
struct section_walk {
    section_walk_step steps[2 * hub_sections_max] = {};
    size_t count = 0;
    const section_walk_step *begin() const { return steps; }
    const section_walk_step *end() const { return steps + count; }
};
const section_walk &hub_sections(section_order order);

void hub_new_re(const new_re_event &e);
void hub_description(const description_event &e);
void hub_topo_answer(const topo_answer_event &e);
