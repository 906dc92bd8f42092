// The daemon's message counters, for the status object: messages in and out
// by method, and the events that lose work (refused messages, messages
// dropped by the inbound bound, workers cut off at their time limit). Any
// thread may count: every counter is atomic and the table has a fixed size.
#pragma once

#include <cstdint>
#include <ctime>

enum class counter : uint8_t {
    refused,          // not one JSON object, too large, retained, or no row serves it
    inbound_dropped,  // past the inbound bound
    worker_timeouts,  // a worker killed at its time limit
};
constexpr int counter_kinds = 3;
const char *counter_name(counter c);

void counter_add(counter c, uint32_t n = 1);
uint32_t counter_value(counter c);

// By method name; a name outside the protocol counts as "other".
void counter_message_in(const char *method);
void counter_message_out(const char *method);
// Wall-clock seconds of the last message counted in; 0: none yet.
time_t counter_last_in();

struct method_count {
    const char *method;
    uint32_t in;
    uint32_t out;
};
// The i-th method of the table (in and out as now); false past the end.
bool counter_method(int i, method_count *out);

// The broker connection as the connection last saw it: up or down, and
// since when (wall-clock seconds; 0 before the first attempt ended).
void counter_connection(bool up);
bool counter_connected(time_t *since);
