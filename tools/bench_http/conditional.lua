-- GET of BENCH_PATH with If-None-Match: BENCH_ETAG, answered 304 when the tag holds.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
wrk.headers["If-None-Match"] = os.getenv("BENCH_ETAG")
function request()
  return wrk.format("GET", os.getenv("BENCH_PATH"))
end
