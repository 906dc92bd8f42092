// The hub: every feature that reacts to an event runs, in list order; two
// sections given one place of an order is a fault it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/feature.h"
#include "mqtt/feature_hub.h"
#include "sync/description_reconcile.h"
#include "tests/unit/test_mqtt_support.h"
#include "topo/topo_answer.h"

namespace {

// Shared by the reactions below, which are lambdas without captures and so cannot write to a local
// list.
std::vector<std::string> reacted;

// The members are set by position: the seventh is the settings section, the eighth the reaction to
// a new RE, the ninth the one to a description. A feature that stops earlier, like quiet, has null
// there and is passed over.
constexpr feature first{"first", {}, {}, nullptr, nullptr, nullptr, nullptr,
                        [](const new_re_event &e) { reacted.push_back(std::string("first ") + e.ip); }};
constexpr feature quiet{"quiet", {}, {}, nullptr, nullptr, nullptr};
constexpr feature second{"second", {}, {}, nullptr, nullptr, nullptr, nullptr,
                         [](const new_re_event &e) { reacted.push_back(std::string("second ") + e.ip); },
                         [](const description_event &) { reacted.push_back("second description"); }};

TEST(FeatureHub, EveryFeatureReactingToAnEventRunsInListOrder) {
    const feature *const list[] = {&first, &quiet, &second};
    feature_hub_set(list);
    reacted.clear();
    hub_new_re(new_re_event{nullptr, "192.168.10.2", 0});
    des_topo topo = des_topo::collect;
    hub_description(description_event{nullptr, "192.168.10.2", 0, false, &topo});
    // No feature in the list reacts to this event, so it must pass without adding anything.
    hub_topo_answer(topo_answer_event{nullptr, "text"});
    EXPECT_EQ(reacted,
              (std::vector<std::string>{"first 192.168.10.2", "second 192.168.10.2", "second description"}));
    // The list is local to this test, so the hub is emptied before the list goes out of scope.
    feature_hub_set({});
}

// Room for the 32 hex digits of an MD5 digest and the terminator.
char digest_a[33], digest_b[33];
constexpr settings_section section_a{
    "a", {{"a_md5", digest_a, 1, 1, 3, false}, {}}, true, digest_size, nullptr, 1, nullptr, nullptr, 1, nullptr};
// Differs from section_a in the places given as 1 there and 2 here. The 1 near the end is the same
// in both, and that is the clash the test provokes.
constexpr settings_section section_b{
    "b", {{"b_md5", digest_b, 2, 2, 3, false}, {}}, true, digest_size, nullptr, 2, nullptr, nullptr, 1, nullptr};
constexpr feature with_a{"with_a", {}, {}, nullptr, nullptr, nullptr, &section_a};
constexpr feature with_b{"with_b", {}, {}, nullptr, nullptr, nullptr, &section_b};

TEST(FeatureHub, TwoSectionsInOnePlaceAreReported) {
    mqtt_test::reset_log_and_cfg();
    const feature *const list[] = {&with_b, &with_a};
    mqtt_test::log_capture log;
    feature_hub_set(list);
    EXPECT_EQ(log.count("sections b and a share place 1 of the send order"), 1u);
    // One report in all: the orders in which the two differ must not be reported.
    EXPECT_EQ(log.count("share place"), 1u);
    // The walks are by place, whatever the list order.
    std::vector<std::string> start;
    // Section b comes first in the feature list but has place 2 in the start order, so a has to
    // lead.
    for (const section_walk_step &s : hub_sections(section_order::start))
        start.push_back(s.section->name);
    EXPECT_EQ(start, (std::vector<std::string>{"a", "b"}));
    feature_hub_set({});
}

}  // namespace
