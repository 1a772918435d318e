-- Accepted PUT /items/{id}: each wrk thread walks its own share of
-- BENCH_ITEMS items (1,000,000 unless told) from BENCH_ITEMS_FROM (0), so
-- an item is written again only a whole pass later, when its last answer
-- is long back; the expected version is then the number of passes made
-- (items are seeded at version 1, and a walk starts on items no run
-- wrote). In order ("hot": some 32 writes in flight under one recipient
-- at a time), or with BENCH_SPREAD=1 one recipient after another
-- (consecutive writes concern different recipients).
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
local items = tonumber(os.getenv("BENCH_ITEMS") or "1000000")
local from = tonumber(os.getenv("BENCH_ITEMS_FROM") or "0")
local threads = {}
local counter = 1

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  share = math.floor(items / tonumber(os.getenv("BENCH_THREADS") or "2"))
  base = from + (index - 1) * share
  sent = 0
  spread = os.getenv("BENCH_SPREAD") == "1"
  -- wrk asks the first thread for one request before it runs, to check
  -- it, and never sends that one: it must not advance the walk, or the
  -- share's first item would lag a pass behind (one 409 a pass).
  checked = index ~= 1
end

function request()
  local n = sent % share
  local k = base + n
  if spread then
    local recipients = math.floor(share / 100)
    k = base + (n % recipients) * 100 + math.floor(n / recipients)
  end
  local pass = math.floor(sent / share)
  if checked then
    sent = sent + 1
  end
  checked = true
  local r = math.floor(k / 100)
  local p = math.floor(k / 10) % 10
  local i = k % 10
  local body = string.format('{"package_id":"p%d-%d","name":"item %d pass %d","active":true}',
                             r, p, i, pass + 1)
  return wrk.format("PUT", string.format("/items/i%d-%d-%d?expected_version=%d", r, p, i, pass + 1),
                    {["Content-Type"] = "application/json"}, body)
end
