"""What the Python end-to-end tests share: check(), answers held to the API
document, and the closing count. The processes they start: launcher.py."""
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


_document = None
answers_held = 0


def _held(what, found):
    """Counts one answer held to the API document; a failure for what it
    does not describe."""
    global answers_held
    answers_held += 1
    if found:
        failures.append(f"{what} as the API document describes it")
        print(f"FAIL {what} is not as the API document describes it",
              *("  " + p for p in found), sep="\n", flush=True)


def document():
    """docs/openapi.yaml, loaded once."""
    global _document
    if _document is None:
        import openapi_check
        _document = openapi_check.Document()
    return _document


def hold_answer(method, target, status, headers, body):
    """Holds an answer to the API document. `headers`: name -> value."""
    _held(f"{method} {target} -> {status}",
          document().problems(method, target, status, dict(headers), body))


def hold_event(data):
    """Holds the data of a watch stream's event to the document's snapshot."""
    _held("a watch event", document().event_problems(data))


def hold_change(data):
    """Holds the data of a change feed's event to the document's Change."""
    _held("a change event", document().change_problems(data))


def finish(name):
    """Prints the counts and exits 1 when anything failed."""
    if answers_held:
        print(f"{name}: {answers_held} answers held to the API document")
    print(f"{name}: {passes} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)
