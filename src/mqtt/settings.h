// Fixed values of the broker connection that the firmware does not configure.
#pragma once

#include <cstddef>

// Broker address of an RE that has no CAP address yet: the name under which the
// controller answers on every mesh LAN.
inline constexpr const char MQTT_CAP_HOST_NAME[] = "vn-cap.lan";

// Device field of every broker user name, and the backhaul MAC text used when
// the real one cannot be read. Always 10 characters.
inline constexpr const char MQTT_DEVICE_FIELD[] = "0000000000";
static_assert(sizeof MQTT_DEVICE_FIELD == 11, "the device field is 10 characters");

// The broker listens with TLS on this port on the CAP.
inline constexpr int MQTT_BROKER_PORT = 8883;
