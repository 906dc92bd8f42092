// The daemon's features, in start order.
#pragma once

#include "mqtt/feature.h"

feature_table app_features();
