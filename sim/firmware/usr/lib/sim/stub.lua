-- Shared by the Lua firmware stubs, like stub.sh for the shell ones: the node
-- root, the call log and the failure switch.
local M = {}

M.root = assert(os.getenv("VN_SYSROOT"), "VN_SYSROOT is not set")

function M.path(p)
    return M.root .. p
end

-- Single-quoted for sh, the same form as the shell stubs' call log.
function M.quote(s)
    return "'" .. s:gsub("'", "'\\''") .. "'"
end

function M.exists(p)
    local f = io.open(p, "r")
    if f then
        f:close()
    end
    return f ~= nil
end

function M.mkdir(p)
    return os.execute("mkdir -p " .. M.quote(p))
end

-- args: the script's `arg` table; the call is recorded under the name the
-- script was run by, so one script can serve under several names. may_fail
-- false: the failure switch leaves this call alone.
function M.begin(args, may_fail)
    local name = args[0]:match("[^/]*$")
    local quoted = {}
    for i = 1, #args do
        quoted[i] = M.quote(args[i])
    end
    local log = M.path("/sim/calls/" .. name)
    local f = io.open(log, "a")
    if not f then
        M.mkdir(M.path("/sim/calls"))
        f = assert(io.open(log, "a"))
    end
    f:write(table.concat(quoted, " "), "\n")
    f:close()
    if may_fail ~= false and M.exists(M.path("/sim/fail/" .. name)) then
        io.stderr:write(name, ": failing on request\n")
        os.exit(1)
    end
    return name
end

return M
