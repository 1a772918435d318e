#!/usr/bin/env python3
"""quorbel-service's settings as a configuration file, the command line and
the environment give them, refused and reloaded.

    config_test.py path/to/quorbel-service WORK_DIR

A table of settings the server must refuse (status 2, within a few
seconds), each row with a text its stderr must hold and texts it must not
(a password, a file's first line: a refusal never shows a value that came
from the file); a file without end, a directory, a pipe; the warnings of a
non-loopback address; --help; and SIGHUP, which reads the file again,
applies the CORS origins, logs the settings that need a restart and keeps
everything when the file no longer reads. Every server but the two that
bind 0.0.0.0 (stopped at once, never connected to) listens on 127.0.0.1,
and all are killed on exit.
"""
import os
import re
import signal
import subprocess
import sys
import time

from checks import check, finish
from launcher import Process, Server

SERVER, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
EXIT_WITHIN = 5  # seconds: a refusal is quick, whatever the file


def path(name):
    return os.path.join(WORK, name)


def write(name, text, mode=0o644):
    with open(path(name), "w", newline="") as f:
        f.write(text)
    os.chmod(path(name), mode)
    return path(name)


def refused(args, env=None, pass_fds=()):
    """The exit status (None when it ran past EXIT_WITHIN), stderr and seconds."""
    started = time.monotonic()
    try:
        r = subprocess.run([SERVER, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=EXIT_WITHIN, pass_fds=pass_fds,
                           env={**os.environ, **(env or {})})
        return r.returncode, r.stderr.decode(errors="replace"), time.monotonic() - started
    except subprocess.TimeoutExpired as e:
        return None, (e.stderr or b"").decode(errors="replace"), time.monotonic() - started


LOOPBACK = ["--listen", "127.0.0.1:0"]
SHADOW_LINE = "root:$6$q8Lr0cW2$Zm9vYmFyc2VjcmV0aGFzaA:19700:0:99999:7:::"
write("notes.txt", SHADOW_LINE + "\nsecond line\n")
write("token", "s3cret-token\n", 0o600)

# what, arguments, the file's content (None: no file), the environment,
# a text stderr must hold, texts it must not.
BAD = [
    ("a range check on a line beside the store's URI",
     [], "store = postgresql://u:hunter2@h/db\nthreads = 999\n", {},
     "{conf}:2: threads must be from 1 to 256", ["999"]),
    ("a store that is none, from the file", LOOPBACK, "store = mysql://u:hunter2@h/db\n", {},
     "{conf}:1: store takes memory, sqlite:PATH or a postgresql:// connection URI", ["hunter2"]),
    ("a store that is none, from the environment", LOOPBACK, None,
     {"QUORBEL_STORE": "mysql://u:hunter2@h/db"},
     "QUORBEL_STORE takes memory, sqlite:PATH or a postgresql:// connection URI", ["hunter2"]),
    ("a line that is no setting", LOOPBACK,
     "store = postgresql://u:hunter2@h/db\nhunter2 is the password\n", {},
     "{conf}:2: not a `name = value` line", ["hunter2"]),
    ("a value of the wrong form", LOOPBACK, "threads = hunter2\n", {},
     "{conf}:1: threads takes an integer", ["hunter2"]),
    ("a setting given twice", [], "log-format = text\nlog-format = hunter2\n", {},
     "{conf}:2: log-format is set more than once (line 1 sets it too)", ["hunter2"]),
    ("a log format that is neither", LOOPBACK, "log-format = hunter2\n", {},
     "{conf}:1: log-format takes text or json", ["hunter2"]),
    ("an address that is none", [], "# where\nlisten = hunter2:80\n", {},
     "{conf}:2: listen takes HOST:PORT", ["hunter2"]),
    ("an unknown option, named", LOOPBACK, "colour = hunter2\n", {},
     '{conf}:1: unknown option "colour"', ["hunter2"]),
    ("a token file given as the configuration (base64 before its =)", LOOPBACK,
     "aHVudGVyMnNlY3JldA==\n", {}, "{conf}:1: an unknown option", ["aHVudGVyMnNlY3JldA"]),
    ("a file of another kind", LOOPBACK + ["--config", path("notes.txt")], None, {},
     path("notes.txt") + ":1: not a `name = value` line", [SHADOW_LINE, "Zm9vYmFy", "root"]),
    ("a configuration file that names another", LOOPBACK, "config = /etc/hunter2.conf\n", {},
     "{conf}:1: config names a configuration file", ["hunter2"]),
    ("a CORS origin with CR in the file", LOOPBACK,
     "cors-origin = http://a.test\rX-Injected: hunter2\n", {},
     "{conf}:1: cors-origin holds a control character", ["hunter2"]),
    ("a CORS origin with CR LF on the command line",
     LOOPBACK + ["--cors-origin", "http://a.test\r\nX-Injected: hunter2"], None, {},
     "--cors-origin holds a control character", ["hunter2"]),
    ("a CORS origin with LF in the environment", LOOPBACK, None,
     {"QUORBEL_CORS_ORIGIN": "http://a.test\nX-Injected: hunter2"},
     "QUORBEL_CORS_ORIGIN holds a control character", ["hunter2"]),
    ("a CORS origin with a tab, the second of two", LOOPBACK,
     "cors-origin = http://a.test\ncors-origin = http://b.test\thunter2\n", {},
     "{conf}:2: cors-origin holds a control character", ["hunter2"]),
    ("a file without end", LOOPBACK + ["--config", "/dev/zero"], None, {},
     "--config /dev/zero is larger than 1 MiB", []),
    ("a directory", LOOPBACK + ["--config", WORK], None, {},
     f"--config {WORK} is a directory", []),
    ("a directory named by the environment", LOOPBACK, None, {"QUORBEL_CONFIG": WORK},
     f"--config {WORK} is a directory", []),
    ("a file that is not there", LOOPBACK + ["--config", path("nowhere.conf")], None, {},
     f"--config {path('nowhere.conf')}: cannot be read: No such file", []),
]
for k, (what, args, content, env, says, never) in enumerate(BAD):
    conf = None
    if content is not None:
        conf = write(f"bad{k}.conf", content)
        args = [*args, "--config", conf]
    code, err, seconds = refused(args, env)
    says = says.format(conf=conf)
    check(f"{what}: status 2 within {EXIT_WITHIN} s", 2, code)
    check(f"{what}: says {says!r}", True, says in err)
    for secret in never:
        check(f"{what}: never shows {secret!r}", False, secret in err)

# A pipe is read to its end, as a file is.
read_end, write_end = os.pipe()
os.write(write_end, b"threads = 0\n")
os.close(write_end)
code, err, _ = refused([*LOOPBACK, "--config", f"/dev/fd/{read_end}"], pass_fds=(read_end,))
check("a pipe: read", (2, True),
      (code, f"/dev/fd/{read_end}:1: threads must be from 1 to 256" in err))
os.close(read_end)
read_end, write_end = os.pipe()
os.write(write_end, b"# from a pipe\ncors-origin = http://pipe.test\n")
os.close(write_end)
# (In WORK: with no store in the file, the default quorbel.db is the test's own.)
piped = Server(SERVER, WORK, "piped", "--config", f"/dev/fd/{read_end}", pass_fds=(read_end,),
               must_start=False, cwd=WORK)
os.close(read_end)
check("a pipe: its settings in use", "http://pipe.test",
      piped.port and piped.request("GET", "/health", headers={"Origin": "http://pipe.test"})
      .headers.get("Access-Control-Allow-Origin"))
piped.stop()

# --- help ---------------------------------------------------------------------------
helped = subprocess.run([SERVER, "--help"], capture_output=True, text=True, timeout=30).stdout
threads_line = next((line for line in helped.splitlines() if "--threads" in line), "")
check("--help: the threads' default in words", True, "(=the machine's cores)" in threads_line)
check("--help: no number for the threads' default", None, re.search(r"\(=\d+\)", threads_line))
store_help = " ".join(helped.split("--store-connections", 1)[-1].split("--store-timeout-ms")[0]
                      .split())
check("--help: the store threads a connection", True,
      "shared by 16 times as many store threads (512 at most)" in store_help)


# --- a non-loopback address ---------------------------------------------------------
def start_open(name, *args):
    """The server on 0.0.0.0 (it needs a write token there), stopped as soon as it
    says where it listens: its port ("none" when it did not) and its stderr."""
    p = Process(WORK, name, [SERVER, "--listen", "0.0.0.0:0", "--store", "memory",
                             "--write-token-file", path("token"), *args],
                stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while ("listening on" not in p.stdout() and time.monotonic() < deadline
           and p.proc.poll() is None):
        time.sleep(0.02)
    port = re.search(r"listening on http://0\.0\.0\.0:(\d+)", p.stdout())
    p.stop()
    return (port.group(1) if port else "none"), p.stderr()


READS_OPEN = "without --read-token-file: anyone who can reach it reads the records, the listings"
IN_THE_CLEAR = "without TLS: the bearer tokens cross the network in the clear"
port, err = start_open("open")
check("0.0.0.0 without read tokens: a warning", 1,
      len(re.findall(rf" warn quorbel-service: listening on http://0\.0\.0\.0:{port} "
                     + re.escape(READS_OPEN), err)))
check("0.0.0.0 over plain HTTP with tokens: a warning", 1,
      len(re.findall(rf" warn quorbel-service: listening on http://0\.0\.0\.0:{port} "
                     + re.escape(IN_THE_CLEAR), err)))
port, err = start_open("open_read", "--read-token-file", path("token"))
check("0.0.0.0 with read tokens: the warning of plain HTTP alone", (False, True),
      (READS_OPEN in err, f"0.0.0.0:{port} " + IN_THE_CLEAR in err))
loopback = Server(SERVER, WORK, "loopback", "--write-token-file", path("token"))
check("127.0.0.1: no warning", (False, False),
      (READS_OPEN in loopback.stderr(), IN_THE_CLEAR in loopback.stderr()))
loopback.stop()

# --- SIGHUP ----------------------------------------------------------------------------
conf = write("live.conf", "cors-origin = http://first.test\nthreads = 2\n")
live = Server(SERVER, WORK, "live", "--config", conf, cwd=WORK)


def allowed(origin):
    answer = live.request("GET", "/health", headers={"Origin": origin})
    return answer.headers.get("Access-Control-Allow-Origin")


def hang_up(expect):
    """SIGHUP, then waits for a stderr line that holds `expect`."""
    before = live.stderr().count(expect)
    live.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and live.stderr().count(expect) == before:
        time.sleep(0.02)
    return live.stderr().count(expect) > before


def restarts():
    return re.findall(r"SIGHUP: (\S+) needs a restart", live.stderr())


check("before SIGHUP: the file's origin", ("http://first.test", None),
      (allowed("http://first.test"), allowed("http://second.test")))
write("live.conf", "cors-origin = http://second.test\n# more threads\nthreads = 3\n")
check("SIGHUP: threads needs a restart", True, hang_up("SIGHUP: threads needs a restart"))
check("SIGHUP: threads alone needs one", ["threads"], restarts())
check("SIGHUP: the new origin in use, the old one not", ("http://second.test", None),
      (allowed("http://second.test"), allowed("http://first.test")))

# The same file again: nothing more needs a restart than before.
check("SIGHUP again: read", True, hang_up("SIGHUP: read the configuration file " + conf))
check("SIGHUP again: threads still needs a restart", ["threads", "threads"], restarts())

# A file that no longer reads keeps everything, and says why without a value.
write("live.conf", "cors-origin = http://third.test\nstore = postgresql://u:hunter2@h/db\n"
                   "threads = 3\nhunter2 is the password\n")
check("SIGHUP with a bad line: kept, and why", True,
      hang_up(f"SIGHUP: kept every setting: {conf}:4: not a `name = value` line"))
write("live.conf", "cors-origin = http://third.test\ncors-origin = http://x.test\rhunter2\n")
check("SIGHUP with a CR in an origin: kept", True,
      hang_up(f"SIGHUP: kept every setting: {conf}:2: cors-origin holds a control character"))
check("kept: the origin in use stays", ("http://second.test", None),
      (allowed("http://second.test"), allowed("http://third.test")))
check("kept: no value in the log", False, "hunter2" in live.stderr())
check("kept: nothing more needs a restart", ["threads", "threads"], restarts())
live.stop()

finish("config_test")
