// The broker connection on the event loop: creation of the library client,
// connect, the socket's reads and writes, the library's keep-alive steps,
// the pause and the reconnection. All of it runs on the loop thread.
#pragma once

struct mqtt_client;

// The parameters may have become ready: a running client without a library
// client makes one and connects; one that has a library client re-creates it.
void mqtt_connection_data_ready(mqtt_client *client);
// A running client re-creates its library client: the current connection
// ends at the next step, and a new client follows the usual pause.
void mqtt_connection_reset(mqtt_client *client);
// Ends the connection: disconnect, watches and timers off the loop, the
// library client freed.
void mqtt_connection_end(mqtt_client *client);
// After a publish or a loop step: the socket is watched for writing exactly
// while the library has something to send.
void mqtt_connection_update_interest(mqtt_client *client);
