#!/usr/bin/env lua5.4
-- Wi-Fi access control of this node: the rules are kept whole, as text, in
-- $VN_SYSROOT/etc/wifiaccessctl.rules, one rule a line. The text is held
-- without trailing newlines, so that the text a controller reads and sends
-- and the digest it reports stay equal whether or not the file ends in one.
--   getConfig           prints the rules as stored
--   getEntryNum         prints the number of rules
--   md5sum              prints the lower-case MD5 of what getConfig prints
--   syncCtlConfig TEXT  stores TEXT as the rules
package.path = assert(os.getenv("VN_SYSROOT"), "VN_SYSROOT is not set") .. "/usr/lib/sim/?.lua;" .. package.path
local stub = require("stub")
-- The failure switch fails imports only: a node whose import failed still
-- reports its own rules and their digest.
stub.begin(arg, arg[1] == "syncCtlConfig")

local rules = stub.path("/etc/wifiaccessctl.rules")

local function read_rules()
    local f = io.open(rules, "rb")
    if not f then
        return ""
    end
    local text = assert(f:read("a"))
    f:close()
    return (text:gsub("\n+$", ""))
end

local function fail(msg)
    io.stderr:write("WifiAccessCtl.lua: ", msg, "\n")
    os.exit(1)
end

local commands = {}

function commands.getConfig()
    io.write(read_rules())
end

function commands.getEntryNum()
    local text = read_rules()
    local _, lines = text:gsub("\n", "")
    if text ~= "" and text:sub(-1) ~= "\n" then
        lines = lines + 1
    end
    print(lines)
end

function commands.md5sum()
    -- The digest of exactly what getConfig prints (a missing file: the empty text).
    stub.mkdir(rules:match("^(.*)/"))
    local input = rules .. ".md5"
    local f = assert(io.open(input, "wb"))
    assert(f:write(read_rules()))
    assert(f:close())
    local p = assert(io.popen("md5sum < " .. stub.quote(input)))
    local digest = p:read("a"):match("^(%x+)")
    local ok = p:close()
    os.remove(input)
    if not ok or not digest or #digest ~= 32 then
        fail("md5sum failed")
    end
    print(digest:lower())
end

function commands.syncCtlConfig(text)
    if text == nil then
        fail("syncCtlConfig needs the rules text")
    end
    stub.mkdir(rules:match("^(.*)/"))
    local tmp = rules .. ".tmp"
    local f = assert(io.open(tmp, "wb"))
    assert(f:write((text:gsub("\n+$", ""))))
    assert(f:close())
    assert(os.rename(tmp, rules))
end

local command = commands[arg[1] or ""]
if not command then
    fail("unknown command: " .. tostring(arg[1]))
end
command(arg[2])
