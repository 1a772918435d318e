-- Accepted PUT /items/{id}: each wrk thread walks its own share of the
-- seeded items in order, so an item is written again only a whole pass
-- later, when its last answer is long back; the expected version is then
-- the number of passes made (items are seeded at version 1).
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
local items = tonumber(os.getenv("BENCH_ITEMS") or "1000000")
local threads = {}
local counter = 1

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  share = math.floor(items / tonumber(os.getenv("BENCH_THREADS") or "2"))
  base = (index - 1) * share
  sent = 0
end

function request()
  local k = base + sent % share
  local pass = math.floor(sent / share)
  sent = sent + 1
  local r = math.floor(k / 100)
  local p = math.floor(k / 10) % 10
  local i = k % 10
  local body = string.format('{"package_id":"p%d-%d","name":"item %d pass %d","active":true}',
                             r, p, i, pass + 1)
  return wrk.format("PUT", string.format("/items/i%d-%d-%d?expected_version=%d", r, p, i, pass + 1),
                    {["Content-Type"] = "application/json"}, body)
end
