-- GET /recipients/r{N}/snapshot for random seeded recipients.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
local recipients = tonumber(os.getenv("BENCH_RECIPIENTS") or "10000")
function request()
  return wrk.format("GET", "/recipients/r" .. math.random(0, recipients - 1) .. "/snapshot")
end
