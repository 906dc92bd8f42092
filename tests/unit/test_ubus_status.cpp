// The status records: when an RE counts as out of step, silent or failing,
// and that each change of state is logged once, not once per description.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/helpers.h"
#include "base/log.h"
#include "test_mqtt_support.h"
#include "mqtt/feature_hub.h"
#include "ubus/status_object.h"
#include "ubus/status_record.h"

namespace {

// The daemon's section of that name.
const settings_section &section(const std::string &name) {
    for (const section_walk_step &s : hub_sections(section_order::shown))
        if (s.section->name == name)
            return *s.section;
    throw std::runtime_error("no section " + name);
}

class status_records : public testing::Test {
protected:
    void SetUp() override {
        log_mode_set(LOG_MODE_STDERR);
        log_level_set(LOG_NOTICE);
        status_reset();
        for (hw_node &n : hws)
            n = hw_node{};
        copy_text(hws[0].ip, "192.168.1.20");
        hws[0].used = 1;
        hws[0].last_seen = static_cast<uint64_t>(timestamp_sec());
        status_re_heard(0, true);
    }
    void TearDown() override { status_reset(); }

    // One description's comparison: wifi compared, differing or not.
    static void compare(bool wifi_differs) {
        section_compare c;
        c.note(section("wifi"), true, wifi_differs);
        c.note(section("access"), true, false);
        status_re_compared(0, c);
    }
};

TEST_F(status_records, a_section_sent_again_and_again_is_out_of_step_once_until_it_matches) {
    struct step {
        bool differs;
        bool out_of_step;
        uint32_t sends;
    };
    // One send that takes is normal; the second in a row means it did not.
    const step steps[] = {{true, false, 1}, {false, false, 0}, {true, false, 1}, {true, true, 2},
                          {true, true, 3},  {true, true, 4},   {false, false, 0}};
    mqtt_test::log_capture log;
    for (const step &s : steps) {
        compare(s.differs);
        const re_sync_state *st = status_re_state(0);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->out_of_step, s.out_of_step);
        EXPECT_EQ(section("wifi").status->res[0].sends, s.sends);
        EXPECT_FALSE(section("access").status->res[0].differs);
    }
    EXPECT_EQ(log.count("re 192.168.1.20 out of step: wifi (2 sends since "), 1u);
    EXPECT_EQ(log.count("out of step"), 1u);
    EXPECT_EQ(log.count("re 192.168.1.20 in step again"), 1u);
}

TEST_F(status_records, a_silent_re_is_logged_when_it_falls_silent_and_when_heard_again) {
    mqtt_test::log_capture log;
    const time_t now = timestamp_sec();
    status_re_sweep(now + silent_after_s);
    EXPECT_FALSE(status_re_state(0)->silent) << "silent only past the limit";
    status_re_sweep(now + silent_after_s + 1);
    status_re_sweep(now + silent_after_s + 11);
    EXPECT_TRUE(status_re_state(0)->silent);
    EXPECT_EQ(log.count("re 192.168.1.20 silent: no description for "), 1u);
    status_re_heard(0, false);
    status_re_heard(0, false);
    EXPECT_FALSE(status_re_state(0)->silent);
    EXPECT_EQ(log.count("re 192.168.1.20 heard again"), 1u);
    const uint8_t was_cap = cfg.is_whc_cap;
    cfg.is_whc_cap = 1;
    msg::json_ptr shown = status_show("192.168.1.20");
    json_object *nodes = nullptr;
    ASSERT_TRUE(shown && json_object_object_get_ex(shown.get(), "nodes", &nodes));
    EXPECT_EQ(json_object_array_length(nodes), 1u);
    EXPECT_EQ(status_show("192.168.1.99"), nullptr);
    cfg.is_whc_cap = was_cap;
}

TEST_F(status_records, an_apply_failure_is_logged_once_per_new_failure) {
    mqtt_test::log_capture log;
    const int exit_1 = 1 << 8, exit_2 = 2 << 8, killed = 9;
    for (int status : {exit_1, exit_1, exit_1, exit_2, 0, 0, killed})
        status_applied(section("wifi"), status);
    EXPECT_EQ(log.count("apply of wifi failed (exit 1), keeping the settings it had"), 1u);
    EXPECT_EQ(log.count("apply of wifi failed (exit 2)"), 1u);
    EXPECT_EQ(log.count("apply of wifi succeeded again"), 1u);
    EXPECT_EQ(log.count("apply of wifi failed (exit 137)"), 1u);
    const section_apply &a = status_apply(section("wifi"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.exit_status, 137);
    EXPECT_EQ(status_apply(section("access")).time, 0);
}

}  // namespace
