// Onboarding information: a local program on the CAP has every RE run one of
// the firmware's onboarding actions; after "re_info" each RE sends back the
// document the action produced, and the CAP keeps one document per line in
// /tmp/eno_re_info.log.
#pragma once

#include <cstddef>

#include "mqtt/feature.h"

struct mqtt_client;

// The collection starts anew before it would pass this size.
constexpr size_t ENO_LOG_BOUND = 64 * 1024;
// A document of this size or more is not sent: cut, it would not be JSON.
constexpr size_t ENO_DOCUMENT_MAX = 8192;

// Bus method "mesh_eno" {action} (CAP): replies {"ret": 1 sent, 0 not sent,
// -1 no or unknown action}.
int vn_handle_mesh_eno_info(const bus_call &call);
// CAP -> all REs: {"action": action} as JSON text. 1 sent, else 0.
int mqtt_publish_eno_request(mqtt_client *client, const char *action);
// CAP, an RE's document: one line of the collection. 0, or -1 when it is
// missing, too long or cannot be stored.
int cap_handle_eno_info_query(mqtt_client *client, const char *payload);

// RE, a request: runs the action; after "re_info" waits for the document and
// sends it. One request at a time: another one meanwhile is refused.
void re_handle_mesh_eno_request(mqtt_client *client, const char *payload);
// RE -> CAP: the document as text. 1 sent, 0 not, -1 without a document.
int mqtt_publish_eno_response(mqtt_client *client, const char *document);

extern const feature eno_feature;
