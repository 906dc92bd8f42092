// Bus method "log_level": changes the log threshold at run time.
#pragma once

#include "core/msg.h"
#include "platform/bus.h"

inline constexpr msg::policy_entry log_level_policy[] = {{"level", msg::type::string}};

int vn_set_log_level(bus::connection *conn, bus::request *req, const char *method, json_object *msg);
