// CAP side of the log relay: RE log lines into the CAP's system log.
#pragma once

// line is "<tag> <level word> <message>"; runs logger with the tag and the
// priority local7.<level word>. Every part travels as its own argument.
void cap_handle_re_log(const char *line);

struct feature;
// The CAP's "re_log" row.
extern const feature re_log_feature;
