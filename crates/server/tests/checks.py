"""What the Python end-to-end tests share: check(), the closing count, and
the servers they started, killed however the script ends."""
import atexit
import signal
import sys

failures = []
passes = 0
servers = []  # objects with a subprocess.Popen as .proc


@atexit.register
def kill_servers():
    """However the script ends, no server it started outlives it."""
    for server in servers:
        if server.proc.poll() is None:
            server.proc.kill()


# A test runner's timeout ends the script by SIGTERM: exit, so that the above runs.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def check(what, expected, actual):
    """Counts a pass, or prints what differs and counts a failure."""
    global passes
    if expected == actual:
        passes += 1
    else:
        failures.append(what)
        print(f"FAIL {what}\n  expected: {expected!r}\n  actual:   {actual!r}", flush=True)


def finish(name):
    """Prints the counts and exits 1 when anything failed."""
    print(f"{name}: {passes} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)
