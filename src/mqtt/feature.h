// A feature is one message family with all it brings to the daemon: its MQTT
// method rows, its bus methods, its start and stop steps, the settings section
// it keeps in step and its reactions to events, kept beside its state in its
// own file. The application lists the features in start order; the
// dispatcher, the bus object, the loop start, the teardown and, through the
// hub (mqtt/feature_hub.h), the description, the reconcile pass, the start-up
// digests, the status object and the events walk that list and know no
// feature by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/msg.h"
#include "mqtt/dispatch.h"
#include "platform/bus.h"

struct mqtt_client;

// A read-only view of a constexpr array.
template <class T>
struct table_view {
    const T *data = nullptr;
    size_t size = 0;

    constexpr table_view() = default;
    constexpr table_view(const T *d, size_t n) : data(d), size(n) {}
    template <size_t N>
    constexpr table_view(const T (&a)[N]) : data(a), size(N) {}

    constexpr const T *begin() const { return data; }
    constexpr const T *end() const { return data + size; }
};

// One call of a bus method: the call itself and the client its handler
// publishes through. conn, req and msg are valid only while the handler runs.
struct bus_call {
    mqtt_client *client = nullptr;
    bus::connection *conn = nullptr;
    bus::request *req = nullptr;
    const char *method = nullptr;
    json_object *msg = nullptr;
};
// Replies on call.req and returns 0 to the bus, whatever the outcome.
using bus_handler_fn = int (*)(const bus_call &call);

// One method of the bus object. Which role serves it, and at which place,
// the bus object's method lists say (ubus/object.h).
struct bus_method_row {
    const char *name;
    const msg::policy_entry *policy;
    size_t policy_len;
    bus_handler_fn handler;
};

// A digest text with its terminating NUL.
constexpr size_t digest_size = 33;

// One digest a settings section reports in the description. Its places are
// fixed by the protocol: among the digest keys of the description, and
// among the CAP's checks for a missing key (1 is first).
struct section_digest_key {
    const char *key;   // the description key, also the digest's name
    char *digest;      // 33 characters, owned by the section's feature
    uint8_t des_pos;
    uint8_t missing_pos;
    int missing_level;  // the CAP logs a missing key at this level
    bool only_when_set;  // left out of the description while empty
};

struct section_status;  // what the status object shows of it (ubus/status_record.h)

// A settings section whose digest each node holds and reports: the CAP
// compares an RE's digest with its own and sends the section when they
// differ. Its places among the start-up digests and among the sends of the
// reconcile pass are fixed by the protocol (1 is first; 0: it takes no part).
struct settings_section {
    const char *name;  // as the status object and its log lines name it
    section_digest_key keys[2];  // a section of one digest leaves the second key null
    // False: reported by the REs but never compared, so never sent.
    bool compared;
    size_t compare_len;  // the leading characters compared
    // This node's digest from its own settings; a failure keeps the old one.
    void (*init_digest)();
    uint8_t start_pos;
    // Brings the CAP's own digest up to date before it is compared; may be null.
    void (*before_compare)();
    // What goes to the RE at ip whose digest differs (some sections go to all REs).
    int (*send)(mqtt_client *client, const char *ip);
    uint8_t send_pos;
    section_status *status;  // its feature's, for the status object
};

// The events a feature may react to, each defined beside its source.
struct new_re_event;       // sync/description_reconcile.h
struct description_event;  // sync/description_reconcile.h
struct topo_answer_event;  // topo/topo_answer.h

// What the start steps are handed.
struct feature_context {
    mqtt_client *client = nullptr;  // every timer and handler publishes through it
};

struct feature {
    const char *name;
    table_view<mqtt_method_row> rows;
    table_view<bus_method_row> bus_methods;
    // On the loop thread before it reports that it runs: state the others may
    // read from the start (digests, records that are armed later).
    void (*prepare)(const feature_context &ctx);
    // On the loop thread once it reports that it runs: arms the timers.
    void (*start)(const feature_context &ctx);
    // When the loop has ended: frees what start made. Any step may be null.
    void (*stop)();
    const settings_section *section = nullptr;
    // Reactions to events, called for every feature in list order; any may be null.
    void (*on_new_re)(const new_re_event &e) = nullptr;
    void (*on_description)(const description_event &e) = nullptr;
    void (*on_topo_answer)(const topo_answer_event &e) = nullptr;
};

using feature_table = table_view<const feature *>;
