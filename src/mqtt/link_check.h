// How soon the client gives up a broker connection that no longer carries
// anything: a link that drops while both nodes stay up shows no error, and
// the MQTT keep-alive alone would notice only after a minute or more.
#pragma once

#include <chrono>

// A connection attempt without the broker's answer after this long is given
// up, so that the next attempt (after the usual pause) sends a fresh SYN
// instead of waiting out the kernel's doubling SYN retries.
constexpr std::chrono::seconds mqtt_connect_limit{8};

// Sets the kernel's own checks on the broker socket: idle probes, and an end
// to a connection whose data stays unacknowledged for 20 s. Returns false
// (and logs) when the socket refuses one of them; the connection still works.
bool mqtt_set_link_checks(int fd);
