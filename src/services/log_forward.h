// RE side of the log relay: syslog-ng writes the node's local7 and kernel
// lines that carry a JSON object into a pipe the daemon reads, and each line
// goes to the CAP as "re_log".
#pragma once

#include <cstddef>
#include <string>

struct feature;
struct mqtt_client;

// The snippet the RE drops into syslog-ng's include folder (a platform path).
inline constexpr char SYSLOG_SNIPPET[] = "/etc/syslog-ng.d/vn_info_sync_mqtt.conf";

// RE -> CAP: one forwarded line. 1 when the library accepted it, else 0;
// nothing is logged either way.
int mqtt_publish_log(mqtt_client *client, const char *line);
// Loop thread, RE: writes the snippet naming the pipe's write end, reloads
// syslog-ng and watches the read end; lines go out through client. 0, or -1
// when forwarding stays off (logged).
int syslog_sync_init(mqtt_client *client);
// Cuts what the pipe gives, read by read, into lines and sends each
// non-empty one as a message. A line longer than one read goes out in
// pieces, and every piece carries the line's "re.PROG LEVEL " prefix, so that
// the CAP logs each under the program's tag and level.
class log_line_splitter {
public:
    void feed(mqtt_client *client, const char *text, size_t len);
    void reset();

private:
    void piece(mqtt_client *client, const std::string &text, bool line_ends);
    bool in_line_ = false;  // a piece of the current line has been sent
    std::string prefix_;    // that line's prefix, "" when it has none
    std::string head_;      // start of a line whose prefix is still to come
};
// Removes the snippet, reloads syslog-ng and closes the pipe; nothing when
// forwarding was not set up.
void syslog_sync_done();

// The RE's log relay: set-up at the loop's start, removal at its end.
extern const feature log_forward_feature;
