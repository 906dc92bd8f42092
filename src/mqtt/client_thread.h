// The MQTT client thread: creation of the library client, connect, network
// loop, reconnection.
#pragma once

struct mqtt_client;

// Runs until the client's status leaves "running".
void mqtt_client_thread(mqtt_client *client);
