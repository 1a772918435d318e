"""What the Python end-to-end tests share: check() and the closing count."""
import sys

failures = []
passes = 0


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
