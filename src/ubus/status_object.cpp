/*
 * Answers "show" with a JSON picture of the node and runs the CAP's periodic silence check. show
 * takes an optional ip from the request and hands it to status_show, which writes the common
 * fields, then the RE nodes on a CAP or the digests and applies on an RE, and the counters last.
 * The figures are read from the node, topology, section and counter records at the time of the
 * call. The feature's steps clear the sync records, arm the sweep timer and drop it again.
 */
#include "ubus/status_object.h"

#include <cstring>

#include "config/config.h"
#include "config/topo_table.h"
#include "config/node_table.h"
#include "core/counters.h"
#include "core/helpers.h"
#include "core/period_scale.h"
#include "core/timers.h"
#include "mqtt/feature.h"
#include "ubus/status_record.h"

namespace {

constexpr int sweep_period_ms = 10000;  // the REs' description period

// The object takes over v, so callers do not release it. A null v becomes a JSON null, which is
// how an age or depth without a value is shown.
void put(json_object *o, const char *key, json_object *v) { json_object_object_add(o, key, v); }

// Seconds since t, or null for "never".
json_object *age_of(time_t t, time_t now) { return t ? json_object_new_int64(now - t) : nullptr; }

json_object *counters_json() {
    json_object *o = json_object_new_object();
    json_object *in = json_object_new_object();
    json_object *out = json_object_new_object();
    method_count m;
    // Runs until counter_method reports no entry at i. A method with a zero count is left out of
    // that direction, while the counters by kind further down are written even at zero.
    for (int i = 0; counter_method(i, &m); ++i) {
        if (m.in)
            put(in, m.method, json_object_new_int64(m.in));
        if (m.out)
            put(out, m.method, json_object_new_int64(m.out));
    }
    put(o, "in", in);
    put(o, "out", out);
    for (int c = 0; c < counter_kinds; ++c)
        put(o, counter_name(counter(c)), json_object_new_int64(counter_value(counter(c))));
    return o;
}

// The RE's depth in the CAP's topology table; -1 when it has no place there.
int depth_of(int index) {
    // Bounded by the table size as well as by the count, so a neighbor_count larger than the table
    // cannot lead the loop past its end.
    for (int e = 0; e < mesh_topo.neighbor_count && e < neighbor_table_size; ++e) {
        const topo_entry &t = mesh_topo.neighbor_table[e];
        if (t.node_mark == 172 && t.node_index == index)
            return static_cast<int>(t.real_hop);
    }
    return -1;
}

json_object *re_json(int index, time_t now) {
    const hw_node &n = hws[index];
    const re_sync_state *st = status_re_state(index);
    json_object *o = json_object_new_object();
    put(o, "ip", json_object_new_string(n.ip));
    put(o, "mac", json_object_new_string(n.topo.lan_mac));
    put(o, "role", json_object_new_string("re"));
    put(o, "mesh_version", json_object_new_int64(n.mesh_version));
    put(o, "last_description_s", age_of(static_cast<time_t>(n.last_seen), now));
    put(o, "silent", json_object_new_boolean(st && st->silent));
    // A silent RE is not in step even if its last comparison was equal, and an RE without a state
    // record is shown as neither silent nor in step.
    put(o, "in_step", json_object_new_boolean(st && !st->silent && !st->out_of_step));
    json_object *sections = json_object_new_object();
    for (const section_walk_step &s : hub_sections(section_order::shown)) {
        if (!st || !s.section->status)
            continue;
        const re_section_state &sec = s.section->status->res[index];
        // A section that was not compared is left out, because showing it as equal would claim a
        // result nobody has.
        if (!sec.compared)
            continue;
        json_object *j = json_object_new_object();
        put(j, "equal", json_object_new_boolean(!sec.differs));
        // With differs_since 1000 and now 1060 this gives 60; an equal section gets null.
        put(j, "differs_for_s", sec.differs ? age_of(sec.differs_since, now) : nullptr);
        put(j, "sends", json_object_new_int64(sec.sends));
        put(sections, s.section->name, j);
    }
    put(o, "sections", sections);
    const int depth = depth_of(index);
    // Depth 0 still counts as a place in the topology; only -1 turns into false here and a null
    // depth below.
    put(o, "in_topology", json_object_new_boolean(depth >= 0));
    put(o, "depth", depth >= 0 ? json_object_new_int(depth) : nullptr);
    return o;
}

json_object *own_digests() {
    json_object *o = json_object_new_object();
    for (const section_walk_step &s : hub_sections(section_order::shown))
        put(o, s.section->name, json_object_new_string(s.section->keys[0].digest));
    return o;
}

json_object *applies_json(time_t now) {
    json_object *o = json_object_new_object();
    for (const section_walk_step &s : hub_sections(section_order::shown)) {
        const section_apply &a = status_apply(*s.section);
        // A zero time means no apply has been recorded, so the section is left out instead of
        // being shown as failed.
        if (!a.time)
            continue;
        json_object *j = json_object_new_object();
        put(j, "ago_s", age_of(a.time, now));
        put(j, "result", json_object_new_string(a.ok ? "ok" : "failed"));
        put(j, "exit_status", json_object_new_int(a.exit_status));
        put(o, s.section->name, j);
    }
    return o;
}

void cap_show(json_object *o, const char *ip, time_t now) {
    json_object *nodes = json_object_new_array();
    // Tests each slot for used, so gaps in the node table do no harm. Without a match the reply
    // still carries an empty nodes array.
    for (int i = 0; i < hw_node_max; ++i)
        if (hws[i].used && (!ip || strcmp(hws[i].ip, ip) == 0))
            json_object_array_add(nodes, re_json(i, now));
    put(o, "nodes", nodes);
}

void re_show(json_object *o, time_t now) {
    put(o, "last_heard_cap_s", age_of(counter_last_in(), now));
    put(o, "digests", own_digests());
    put(o, "applies", applies_json(now));
}

const msg::policy_entry show_policy[] = {{"ip", msg::type::string}};

int show(bus::connection *conn, bus::request *req, const char *, json_object *args) {
    json_object *ip = nullptr;
    msg::parse_policy(show_policy, 1, args, &ip);
    msg::json_ptr reply = status_show(ip ? json_object_get_string(ip) : nullptr);
    // status_show gives null for an ip that names no RE; the caller then gets the status code
    // alone, with no reply body.
    if (!reply)
        return bus::STATUS_NOT_FOUND;
    bus::send_reply(conn, req, reply.get());
    return bus::STATUS_OK;
}

constexpr bus::method methods[] = {{"show", show_policy, 1, show}};
constexpr bus::object_def object{STATUS_OBJECT_NAME, methods, 1};

ubus_timer sweep;

void sweep_cb(loop::timer *t) {
    status_re_sweep(timestamp_sec());
    // The timer is set again on each run, after the sweep, and keeps going until stop drops it.
    loop::timer_set(t, period_ms(sweep_period_ms));
}

// Clearing belongs here and not in start: prepare runs before the loop, but start waits for the
// bus. If the bus comes up late, messages may already have been handled by then, and a reset in
// start would wipe what they recorded.
void prepare(const feature_context &) { status_reset(); }

void start(const feature_context &) {
    if (cfg.is_whc_cap)
        arm(timer_make(sweep, sweep_cb), period_ms(sweep_period_ms));
}

// Also called on a node that is not a CAP, where the sweep was never armed.
void stop() { timer_drop(sweep); }

}  // namespace

int status_object_add(bus::connection *conn) { return bus::add_object(conn, &object); }

msg::json_ptr status_show(const char *ip) {
    const time_t now = timestamp_sec();
    msg::json_ptr o(json_object_new_object());
    const char *role = cfg.is_whc_cap ? "cap" : cfg.is_whc_re ? "re" : "none";
    put(o.get(), "role", json_object_new_string(role));
    put(o.get(), "ip", json_object_new_string(cfg.lan_ip));
    put(o.get(), "mesh_version", json_object_new_int(cfg.mesh_version));
    // Stays 0 if counter_connected does not fill it in, and connection_for_s is then null.
    time_t since = 0;
    put(o.get(), "connected", json_object_new_boolean(counter_connected(&since)));
    put(o.get(), "connection_for_s", age_of(since, now));
    if (cfg.is_whc_cap) {
        // Checked before any node is built; returning here releases the partly filled reply. Only
        // a CAP looks at ip, so an RE gives its full answer whatever ip was passed.
        if (ip && !status_re_state(hw_node_index_by_ip(ip)))
            return nullptr;
        cap_show(o.get(), ip, now);
    } else if (cfg.is_whc_re) {
        re_show(o.get(), now);
    }
    put(o.get(), "counters", counters_json());
    return o;
}

constexpr feature status_feature{"status", {}, {}, prepare, start, stop};
