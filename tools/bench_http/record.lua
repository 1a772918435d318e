-- GET of random seeded records: BENCH_RECORD=items (i{R}-{P}-{I}, 10 items
-- in each of 10 packages a recipient) or recipients (r{R}).
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
local recipients = tonumber(os.getenv("BENCH_RECIPIENTS") or "10000")
local kind = os.getenv("BENCH_RECORD") or "items"
function request()
  local r = math.random(0, recipients - 1)
  if kind == "recipients" then
    return wrk.format("GET", "/recipients/r" .. r)
  end
  return wrk.format("GET", "/items/i" .. r .. "-" .. math.random(0, 9) .. "-" .. math.random(0, 9))
end
