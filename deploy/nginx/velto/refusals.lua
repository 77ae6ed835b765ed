-- The front's own refusals (a status of 400 or more that velto did not send) logged at a rate the
-- disk carries. In each window of `window` seconds a client address has its first `per_address`
-- refusals logged one line each, and all addresses together `total`; the others are counted,
-- and once the window is over one line in nginx's error log gives, per address, how many were
-- left out and with which statuses. A flood of any size from one address thus writes at most
-- `per_address` + 1 lines per window. Requests that reached velto are always logged.
--
-- Counts live in the shared dictionary velto_refusals (velto/refusal-log.conf), which every
-- worker updates; each address's count of a window is reported by exactly one worker.
local M = {}

local settings = { window = 10, per_address = 100, total = 1000, summaries = 100 }
-- Statuses named in the summary; any other counts as "other".
local named = { 400, 401, 403, 404, 405, 408, 413, 414, 429, 444, 494, 499 }
local is_named = {}
for _, s in ipairs(named) do is_named[s] = true end

-- A window's counts outlive the summary by far; the dictionary drops them afterwards.
local function ttl() return settings.window * 6 end

-- Called by init_worker_by_lua: settings, then the summary timer of this worker.
function M.start(options)
  for k, v in pairs(options or {}) do settings[k] = v end
  local ok, err = ngx.timer.every(1, M.summarise)
  if not ok then ngx.log(ngx.ERR, "velto refusals: no summary timer: ", err) end
end

-- Called in the log phase of every request of the front: sets $velto_log_line to 1 when the
-- request gets a line in the access logs, 0 when it is only counted.
function M.decide()
  local status = tonumber(ngx.var.status) or 0
  if status < 400 or ngx.var.upstream_status then
    ngx.var.velto_log_line = "1"
    return
  end
  local dict = ngx.shared.velto_refusals
  local window = math.floor(ngx.now() / settings.window)
  local addr = ngx.var.remote_addr
  local key = window .. " " .. addr
  local n = dict:incr("n " .. key, 1, 0, ttl())
  if n and n <= settings.per_address then
    local all = dict:incr("g " .. window, 1, 0, ttl())
    if all and all <= settings.total then
      ngx.var.velto_log_line = "1"
      return
    end
  end
  ngx.var.velto_log_line = "0"
  local left = dict:incr("o " .. key, 1, 0, ttl())
  if left == 1 then dict:rpush("a " .. window, addr) end
  dict:incr("s " .. key .. " " .. (is_named[status] and status or "other"), 1, 0, ttl())
end

local function by_status(dict, key)
  local parts = {}
  for _, s in ipairs(named) do
    local c = dict:get("s " .. key .. " " .. s)
    if c then parts[#parts + 1] = s .. ": " .. c end
  end
  local other = dict:get("s " .. key .. " other")
  if other then parts[#parts + 1] = "other: " .. other end
  return table.concat(parts, ", ")
end

-- Reports the windows that ended at least 2 s ago (a request that began in a window may be
-- logged a moment after it), looking back a few windows in case a timer ran late.
function M.summarise(premature)
  if premature then return end
  local dict = ngx.shared.velto_refusals
  local last = math.floor((ngx.now() - 2) / settings.window) - 1
  for window = last - 3, last do
    local more_addresses, more_refusals = 0, 0
    while true do
      local addr = dict:lpop("a " .. window)
      if not addr then break end
      local key = window .. " " .. addr
      local left = dict:get("o " .. key) or 0
      local reported = dict:incr("p " .. window, 1, 0, ttl())
      if reported and reported <= settings.summaries then
        ngx.log(ngx.ERR, string.format(
          "velto refusals: %d more from %s in the %d s from %s, not logged one by one (%s)",
          left, addr, settings.window, os.date("%Y-%m-%dT%H:%M:%S%z", window * settings.window),
          by_status(dict, key)))
      else
        more_addresses = more_addresses + 1
        more_refusals = more_refusals + left
      end
    end
    if more_addresses > 0 then
      ngx.log(ngx.ERR, string.format(
        "velto refusals: %d more from %d other addresses in the %d s from %s, not logged one by one",
        more_refusals, more_addresses, settings.window,
        os.date("%Y-%m-%dT%H:%M:%S%z", window * settings.window)))
    end
  end
end

return M
