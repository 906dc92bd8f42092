/*
 * Keeps what is known about each RE's sync state and each section's comparison and apply results,
 * and logs when these change. One index names the same RE in hws, in res and in each section's
 * status->res. Hearing an RE ends its silence and clears its records if the slot has a new owner,
 * comparisons count differences, and the sweep marks silence. The status object reads the results
 * through status_re_state and status_apply.
 */
#include "ubus/status_record.h"

#include <string>
#include <sys/wait.h>

#include "config/fixed_text.h"
#include "config/node_table.h"
#include "core/helpers.h"
#include "base/log.h"
#include "core/period_scale.h"

namespace {

re_sync_state res[hw_node_max];

std::string clock_text(time_t t) {
    tm parts{};
    char text[16] = "?";
    if (localtime_r(&t, &parts))
        strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// "wifi, access (3 sends since 12:01:04)": the sections out of step, the most
// sends any of them took, and since when the first of them differs.
std::string out_of_step_text(int index) {
    std::string names;
    uint32_t sends = 0;
    time_t since = 0;
    for (const section_walk_step &s : hub_sections(section_order::shown)) {
        if (!s.section->status)
            continue;
        const re_section_state &sec = s.section->status->res[index];
        // Same threshold as in status_re_compared, so a section that differs but is still below it
        // is not named.
        if (!sec.differs || sec.sends < out_of_step_sends)
            continue;
        names += (names.empty() ? "" : ", ") + std::string(s.section->name);
        sends = sec.sends > sends ? sec.sends : sends;
        // Zero stands for "none yet", otherwise the earlier time wins. The two figures may come
        // from different sections: 3 sends since 12:01 and 5 sends since 12:04 are reported as 5
        // sends since 12:01.
        since = since == 0 || sec.differs_since < since ? sec.differs_since : since;
    }
    return names + " (" + std::to_string(sends) + " sends since " + clock_text(since) + ")";
}

// Turns a wait status into a shell-style code: a normal exit with 2 gives 2, death by signal 9
// gives 137, and a value that is neither, such as -1, is returned as it is.
int exit_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : status;
}

}  // namespace

void status_re_compared(int index, const section_compare &c) {
    if (index < 0 || index >= hw_node_max)
        return;
    re_sync_state &re = res[index];
    const time_t now = timestamp_sec();
    bool out = false;
    for (size_t i = 0; i < c.count; ++i) {
        const section_compare::outcome &o = c.sections[i];
        if (!o.section->status)
            continue;
        re_section_state &sec = o.section->status->res[index];
        sec.compared = o.compared;
        // Only differences in a row count: differs, differs, equal leaves sends at 0, and the next
        // difference starts again at 1 with a new time. A section that was not compared is cleared
        // in the same way.
        if (!o.compared || !o.differs) {
            sec.differs = false;
            sec.sends = 0;
            continue;
        }
        // Must come before differs is set, so that the time stays that of the first difference in
        // the run.
        if (!sec.differs)
            sec.differs_since = now;
        sec.differs = true;
        ++sec.sends;
        out = out || sec.sends >= out_of_step_sends;
    }
    // Follows the loop because out_of_step_text reads the records just updated, and precedes the
    // store to re.out_of_step because the old flag shows whether this is a change. An RE that
    // stays out of step is logged once.
    if (out && !re.out_of_step)
        VN_LOG(LOG_NOTICE, "re %s out of step: %s", re.ip, out_of_step_text(index).c_str());
    else if (!out && re.out_of_step)
        VN_LOG(LOG_NOTICE, "re %s in step again", re.ip);
    re.out_of_step = out;
}

void status_re_heard(int index, bool is_new) {
    if (index < 0 || index >= hw_node_max)
        return;
    re_sync_state &re = res[index];
    // A different address in the same slot means another RE, so it must not inherit the counts and
    // flags of the previous one. The address is copied after the reset, which would otherwise
    // erase it.
    if (is_new || std::string(re.ip) != hws[index].ip) {
        re = re_sync_state{};
        copy_text(re.ip, hws[index].ip);
        for (const section_walk_step &s : hub_sections(section_order::shown))
            if (s.section->status)
                s.section->status->res[index] = re_section_state{};
    } else if (re.silent) {
        VN_LOG(LOG_NOTICE, "re %s heard again", re.ip);
    }
    re.silent = false;
}

void status_re_sweep(time_t now) {
    for (int i = 0; i < hw_node_max; ++i) {
        const hw_node &n = hws[i];
        re_sync_state &re = res[i];
        // An RE already marked silent is skipped, so each silence is logged once until
        // status_re_heard clears the flag.
        if (!n.used || re.silent)
            continue;
        // Unsigned, as the offline check: a time in the future counts too.
        const uint64_t quiet = static_cast<uint64_t>(now) - n.last_seen;
        // With now 100 and last_seen 105 the difference wraps to 2^64 - 5 and passes the limit. A
        // quiet time equal to the limit is not yet silence.
        if (quiet > period_s(silent_after_s)) {
            re.silent = true;
            VN_LOG(LOG_NOTICE, "re %s silent: no description for %llu s", n.ip,
                   static_cast<unsigned long long>(quiet));
        }
    }
}

const re_sync_state *status_re_state(int index) {
    return index >= 0 && index < hw_node_max && hws[index].used ? &res[index] : nullptr;
}

void status_applied(const settings_section &s, int status) {
    if (!s.status)
        return;
    section_apply &a = s.status->apply;
    const bool ok = status == 0;
    const int code = exit_code(status);
    // Logs a first failure, a failure after a success and a failure with another code. Exits of 1,
    // 1, 2, 0, 0 are logged at the first 1, the 2 and the first 0. The old record is compared
    // here, so it may be overwritten only afterwards.
    if (!ok && (a.time == 0 || a.ok || a.exit_status != code))
        VN_LOG(LOG_NOTICE, "apply of %s failed (exit %d), keeping the settings it had", s.name, code);
    else if (ok && a.time != 0 && !a.ok)
        VN_LOG(LOG_NOTICE, "apply of %s succeeded again", s.name);
    a.time = timestamp_sec();
    a.ok = ok;
    a.exit_status = code;
}

const section_apply &status_apply(const settings_section &s) {
    // Static, so the returned reference stays valid for a section that keeps no status.
    static const section_apply none;
    return s.status ? s.status->apply : none;
}

void status_reset() {
    for (re_sync_state &re : res)
        re = re_sync_state{};
    // Replaces the whole status record, which clears the apply result and the comparison entries
    // of all REs together.
    for (const section_walk_step &s : hub_sections(section_order::shown))
        if (s.section->status)
            *s.section->status = section_status{};
}
