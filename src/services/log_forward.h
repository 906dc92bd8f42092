// RE side of the log relay: syslog-ng writes the node's local7 and kernel
// lines that carry a JSON object into a pipe the daemon reads, and each line
// goes to the CAP as "re_log".
#pragma once

#include <cstddef>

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
// Loop thread: sends every non-empty line of text[0, len) as one message.
void syslog_forward_lines(mqtt_client *client, const char *text, size_t len);
// Removes the snippet, reloads syslog-ng and closes the pipe; nothing when
// forwarding was not set up.
void syslog_sync_done();

// The RE's log relay: set-up at the loop's start, removal at its end.
extern const feature log_forward_feature;
