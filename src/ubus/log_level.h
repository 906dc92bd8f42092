// Bus method "log_level": changes the log threshold at run time.
#pragma once

#include "base/msg.h"
#include "mqtt/feature.h"

inline constexpr msg::policy_entry log_level_policy[] = {{"level", msg::type::string}};

int vn_set_log_level(const bus_call &call);

// "log_level" on the CAP's and the RE's object.
extern const feature log_level_feature;
