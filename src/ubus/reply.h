// The usual bus reply: a table with one 32-bit status field.
#pragma once

#include <cstdint>

#include "platform/bus.h"

// Sends {field: value}; does nothing without a connection or request.
void send_status_reply(bus::connection *conn, bus::request *req, const char *field, int32_t value);
