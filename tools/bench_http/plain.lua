-- GET of the URL on the command line (the probes, nginx's static files).
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
