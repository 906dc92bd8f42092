#!/usr/bin/env lua5.4
-- The Lua counterpart of record: installed as links under the names of Lua
-- firmware tools whose effect the sim does not model.
package.path = assert(os.getenv("VN_SYSROOT"), "VN_SYSROOT is not set") .. "/usr/lib/sim/?.lua;" .. package.path
require("stub").begin(arg)
