#include "mqtt/re_log.h"

#include <string>

#include "core/burst_log.h"
#include "core/cmd.h"
#include "base/log.h"
#include "mqtt/feature.h"
#include "mqtt/text.h"

namespace {

constexpr size_t priority_max = 63;
constexpr size_t tag_max = 63;
// Each relayed line costs one logger process that the loop waits for. A
// relayed line names no RE, so the budget is for all of them together; the
// fair share of inbound handling keeps such a flood from starving the
// other messages.
constexpr unsigned lines_per_second = 20;

constexpr mqtt_method_row rows[] = {
    {"re_log", mqtt_role::cap, nullptr, nullptr, [](mqtt_inbound &m) { cap_handle_re_log(m.payload); }},
};

}  // namespace

constexpr feature re_log_feature{"re_log", rows, {}, nullptr, nullptr, nullptr};

void cap_handle_re_log(const char *line) {
    if (!line) {
        VN_LOG(LOG_DEBUG, "re_log without payload");
        return;
    }
    static burst_log budget(lines_per_second, "%llu relayed log lines dropped over the budget");
    if (!budget.take())
        return;
    // A part that is missing is passed as an empty argument, so that logger
    // never falls back to reading standard input.
    std::string text(line);
    size_t first = text.find(' ');
    std::string tag = text.substr(0, first);
    std::string level, message;
    if (first != std::string::npos) {
        size_t second = text.find(' ', first + 1);
        level = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos)
            message = text.substr(second + 1);
    }
    // The CAP's syslog gets one bounded line per relayed one.
    tag = printable(truncate_to(tag, tag_max));
    message = printable(truncate_to(message, LOG_LINE_MAX));
    std::string priority = truncate_to("local7." + printable(level), priority_max);
    std::string prog = "logger", tag_opt = "-t", prio_opt = "-p", end_opts = "--";
    // "--": a message that starts with '-' is text, never an option of logger.
    char *argv[] = {prog.data(), tag_opt.data(), tag.data(), prio_opt.data(), priority.data(),
                    end_opts.data(), message.data(), nullptr};
    exec_and_wait("logger", argv);
}
