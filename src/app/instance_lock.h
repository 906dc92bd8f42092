// One daemon per node: the pid file is also its lock, held for the process's
// whole life. A second daemon would take over the broker client id and the
// two would push each other off the broker.
#pragma once

// The pid file, under the sysroot.
inline constexpr char INSTANCE_PID_FILE[] = "/var/run/vn_info_sync_mqtt.pid";

// Takes the lock and writes this process's PID: true. False when another
// process holds it, after telling standard error which one.
bool instance_lock_take();
