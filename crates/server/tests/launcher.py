"""The processes the Python end-to-end tests start: quorbel-service on a free
loopback port, or any other program, its output in files under the test's
work folder, and all of them killed however the script ends."""
import atexit
import collections
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import time

from checks import hold_answer

processes = []


@atexit.register
def kill_processes():
    """However the script ends, no process it started outlives it."""
    for process in processes:
        if process.proc.poll() is None:
            process.proc.kill()


# A test runner's timeout ends the script by SIGTERM: exit, so that the above runs.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """`argv` with its stdout in WORK/NAME.out and its stderr in WORK/NAME.err;
    `popen`: more for subprocess.Popen (env, preexec_fn, cwd)."""

    def __init__(self, work, name, argv, **popen):
        self.out_path = os.path.join(work, name + ".out")
        self.err_path = os.path.join(work, name + ".err")
        self.out = open(self.out_path, "w+")
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(argv, stdout=self.out, stderr=err, **popen)
        processes.append(self)

    def stdout(self):
        return open(self.out_path).read()

    def stderr(self):
        return open(self.err_path).read()

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` unless it has ended; its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=30)


# An answer; status 0 when there was none.
Answer = collections.namedtuple("Answer", "status headers body seconds")


class Server(Process):
    """BINARY --listen 127.0.0.1:0 ARGS (with --store memory unless they name
    a store or a configuration file); .port from its listening line, None
    when it prints none within 60 s: then, with `must_start`, the script ends
    with its stderr. With `ready`, waits too for /status 200 while it runs,
    within the same 60 s. Every answer it gives is held to the API document.
    With `context` (an ssl.SSLContext), it speaks HTTPS, and so do the
    connections and requests made through it."""

    def __init__(self, binary, work, name, *args, ready=True, must_start=True, context=None,
                 **popen):
        # The memory store unless ARGS (or a configuration file) name one, so
        # that no two servers share a file.
        if "--store" not in args and "--config" not in args:
            args = ("--store", "memory", *args)
        super().__init__(work, name, [binary, "--listen", "127.0.0.1:0", *args], **popen)
        self.context = context
        self.port = None
        deadline = time.monotonic() + 60
        while self.port is None and time.monotonic() < deadline and self.proc.poll() is None:
            self.out.seek(0)
            m = re.search(r"listening on https?://127\.0\.0\.1:(\d+)", self.out.read())
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.02)
        if self.port is None:
            if must_start:
                sys.exit(f"the server {name} did not start: {self.stderr()}")
            return
        while (ready and time.monotonic() < deadline and self.proc.poll() is None
               and self.call("GET", "/status").status != 200):
            time.sleep(0.02)

    def connect(self, timeout=10):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return self.wrap(sock)

    def wrap(self, sock):
        """`sock`, connected to it, with TLS when it speaks it."""
        if self.context is None:
            return sock
        return self.context.wrap_socket(sock, server_hostname="localhost")

    def connection(self, timeout=10):
        """An http.client connection to it."""
        if self.context is None:
            return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        return http.client.HTTPSConnection("localhost", self.port, timeout=timeout,
                                           context=self.context)

    def request(self, method, path, body=None, headers=None, timeout=10):
        """The answer on a connection of its own; raises when there is none."""
        started = time.monotonic()
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
        finally:
            conn.close()
        hold_answer(method, path, r.status, r.getheaders(), data)
        return Answer(r.status, dict(r.getheaders()), data, time.monotonic() - started)

    def call(self, method, path, body=None, headers=None, timeout=10):
        """As request(), with status 0 when there is no answer."""
        started = time.monotonic()
        try:
            return self.request(method, path, body, headers, timeout)
        except OSError:
            return Answer(0, {}, b"", time.monotonic() - started)
