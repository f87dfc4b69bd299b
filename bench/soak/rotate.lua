-- wrk script for the soak: every request takes the next of the GET routes in turn, each thread
-- stops once it has its share of the requests, and the end prints one machine-readable line.
-- The paths come from SOAK_PATHS (space-separated), the total from SOAK_REQUESTS. wrk itself
-- runs for its whole duration, so a thread that has its share leaves a file named after it in
-- SOAK_DONE_DIR, and the caller interrupts wrk once every thread has left one.
local paths = {}
for p in string.gmatch(os.getenv("SOAK_PATHS") or "/", "%S+") do paths[#paths + 1] = p end
local total = tonumber(os.getenv("SOAK_REQUESTS") or "1000")

local threads = {}
local counter = 0

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  quota = math.ceil(total / counter_total())
  next_path = id
  answered = 0
  unexpected = 0
end

-- The thread count as setup() saw it is not visible here, so it travels in an environment value.
function counter_total()
  return tonumber(os.getenv("SOAK_THREADS") or "1")
end

function request()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end

function response(status, headers, body)
  answered = answered + 1
  if status ~= 200 then unexpected = unexpected + 1 end
  if answered == quota then
    -- Without a folder to mark in (wrk run by hand) nothing is written.
    local dir = os.getenv("SOAK_DONE_DIR")
    if dir then
      local marker = io.open(dir .. "/thread-" .. id, "w")
      if marker then marker:close() end
    end
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local unexpected_total = 0
  for _, t in ipairs(threads) do unexpected_total = unexpected_total + t:get("unexpected") end
  local e = summary.errors
  io.write(string.format(
    "SOAK requests=%d duration_us=%d connect=%d read=%d write=%d timeout=%d status=%d unexpected=%d p99_us=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.timeout, e.status,
    unexpected_total, latency:percentile(99)))
end
