#!/usr/bin/env lua5.4
-- Prints how this node keeps its administration password: 1 when it keeps
-- both the current form (account.common.admin) and the older one
-- (account.legacy.admin), else 0. The mode is the node's UCI option
-- account.common.encrypt_mode (0 when unset).
package.path = assert(os.getenv("VN_SYSROOT"), "VN_SYSROOT is not set") .. "/usr/lib/sim/?.lua;" .. package.path
require("stub").begin(arg)

local p = assert(io.popen("uci -q get account.common.encrypt_mode"))
local mode = p:read("a"):match("^%s*(%d+)%s*$")
p:close()
print(tonumber(mode) or 0)
