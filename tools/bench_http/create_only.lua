-- Conditional PUT /items/{id} that the store judges alone: If-None-Match: *
-- on ids never written (a prefix of the run's own, then a count), each a
-- new item of one of the seeded packages in turn (BENCH_RECIPIENTS of
-- them x 10, 10,000 unless told), answered 200. A server may take several
-- runs: each run's ids are new.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
local recipients = tonumber(os.getenv("BENCH_RECIPIENTS") or "10000")
local counter = 1

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
end

function init(args)
  sent = 0
  run = string.format("c%d-%d-%d", os.time(), math.random(1000000), index)
  wrk.headers["If-None-Match"] = "*"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  sent = sent + 1
  local k = sent % (recipients * 10)
  local body = string.format('{"package_id":"p%d-%d","name":"created %d","active":true}',
                             math.floor(k / 10), k % 10, sent)
  return wrk.format("PUT", string.format("/items/%s-%d", run, sent), nil, body)
end
