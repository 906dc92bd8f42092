// The CAP's periodic query of all REs ("whc_quire"): it hands them the CAP's
// device identifier and administration password, and collects each RE's
// answer ("quire_response": WAN MAC, backhaul, locale, set-up state).
#pragma once

#include "core/timers.h"

struct feature;
struct mqtt_client;
namespace loop {
struct timer;
}

// The collection file of the answers, one per line (a platform path).
inline constexpr char QUIRE_FILE[] = "/tmp/vn_whc_quire";

// The two callbacks of quire_data: the period timer and the fast-mode window.
void quire_loop_cb(loop::timer *t);
void quire_fast_loop_cb(loop::timer *t);
// CAP: makes quire_data anew, publishing through client, and arms it for
// its first period; other nodes: nothing done. 0 in both cases.
int quire_loop_init(mqtt_client *client);
// The CAP's query timer, made on the CAP only.
extern fast_loop_timer quire_data;

// CAP -> all REs. 1 when the library accepted the message, else 0.
int mqtt_publish_quire_request(mqtt_client *client);
// RE: stores what the CAP sent and always answers.
void vn_handle_whc_quire(mqtt_client *client, const char *payload);
// RE -> CAP: {"method":method[,"payload":payload]}. 1 when accepted, else 0.
int mqtt_publish_quire_response(mqtt_client *client, const char *method, const char *payload);
// CAP: appends the answer to the collection file and keeps the RE's backhaul.
void cap_whc_quire_response(const char *payload);

// The RE's "whc_quire" row, the CAP's "quire_response" row and query timer.
extern const feature quire_feature;
