#include "mqtt/feature_hub.h"

#include <algorithm>
#include <iterator>

#include "base/log.h"

namespace {

feature_table features;
// One name per section_order, in its order.
constexpr const char *order_names[] = {"description", "missing key", "start", "send", "shown"};
static_assert(std::size(order_names) == size_t(section_order::shown) + 1, "a name for every order");
section_walk walks[std::size(order_names)];

int place_of(section_order order, const section_walk_step &s) {
    switch (order) {
    case section_order::description:
        return s.key->des_pos;
    case section_order::missing:
        return s.key->missing_pos;
    case section_order::start:
        return s.section->start_pos;
    case section_order::send:
        return s.section->send_pos;
    case section_order::shown:
        return s.section->keys[0].des_pos;
    }
    return 0;
}

bool by_keys(section_order order) { return order == section_order::description || order == section_order::missing; }

// The steps of one order, sorted by place; two steps in one place are a
// fault of the entries, logged so that it shows at the first start.
void build(section_order order) {
    section_walk &w = walks[int(order)];
    w = section_walk{};
    for (const feature *f : features) {
        const settings_section *s = f->section;
        if (!s)
            continue;
        for (const section_digest_key &k : s->keys) {
            if (by_keys(order) && !k.key)
                continue;
            const section_walk_step step{s, by_keys(order) ? &k : nullptr};
            if (place_of(order, step) > 0 && w.count < std::size(w.steps))
                w.steps[w.count++] = step;
            if (!by_keys(order))
                break;
        }
    }
    std::stable_sort(w.steps, w.steps + w.count, [order](const section_walk_step &a, const section_walk_step &b) {
        return place_of(order, a) < place_of(order, b);
    });
    for (size_t i = 1; i < w.count; ++i)
        if (place_of(order, w.steps[i]) == place_of(order, w.steps[i - 1]))
            VN_LOG(LOG_ERR, "sections %s and %s share place %d of the %s order\n", w.steps[i - 1].section->name,
                   w.steps[i].section->name, place_of(order, w.steps[i]), order_names[int(order)]);
}

template <class E>
void fan_out(void (*feature::*step)(const E &), const E &e) {
    for (const feature *f : features)
        if (f->*step)
            (f->*step)(e);
}

}  // namespace

void feature_hub_set(feature_table list) {
    features = list;
    for (size_t o = 0; o < std::size(order_names); ++o)
        build(section_order(o));
}

const section_walk &hub_sections(section_order order) { return walks[int(order)]; }

void hub_new_re(const new_re_event &e) { fan_out(&feature::on_new_re, e); }

void hub_description(const description_event &e) { fan_out(&feature::on_description, e); }

void hub_topo_answer(const topo_answer_event &e) { fan_out(&feature::on_topo_answer, e); }
