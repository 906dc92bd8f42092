// libmosquitto callbacks, run on the loop thread inside the connection's
// steps (the message callback is in dispatch.h). obj is always the
// mqtt_client.
#pragma once

struct mosquitto;
struct mqtt_client;

void mqtt_conn_on_connect(mosquitto *mosq, void *obj, int rc);
void mqtt_conn_on_disconnect(mosquitto *mosq, void *obj, int rc);
void mqtt_conn_on_log(mosquitto *mosq, void *obj, int level, const char *str);
void mqtt_conn_on_publish(mosquitto *mosq, void *obj, int mid);
void mqtt_conn_on_subscribe(mosquitto *mosq, void *obj, int mid, int qos_count, const int *granted_qos);
void mqtt_conn_on_unsubscribe(mosquitto *mosq, void *obj, int mid);

// Subscribes by role; an RE then announces itself to the CAP.
void mqtt_conn_subscribe(mqtt_client *client, mosquitto *mosq);
// "mqtt_conn_re" on the topic "CAP": 1 when the library accepted it.
int mqtt_publish_conn_re(mqtt_client *client);
