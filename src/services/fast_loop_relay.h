// The fast-loop request: a program on the CAP (bus "ma_fastloop") puts the
// CAP's query loop into fast mode and has every RE ("fastloop") do the same
// with its report loop.
#pragma once

struct feature;
struct mqtt_client;
struct bus_call;

// CAP -> all REs: "fastloop". Only on the CAP; 1 published, else 0.
int mqtt_publish_fast_loop(mqtt_client *client);
// CAP bus method: {"ret": publish result}; {"ret": 0} without the query
// timer or a client.
int vn_handle_ma_fastloop(const bus_call &call);
// RE: fast mode for the report loop; nothing without its timer.
void re_handle_fast_loop();

extern const feature fast_loop_relay_feature;
