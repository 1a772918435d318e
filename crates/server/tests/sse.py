"""A stream of server-sent events as the Python tests read one: a raw
socket, a GET with the fields given, and a thread that gathers what comes.
The head is held to the API document (a refusal, whole, once its body is
in); comment blocks are counted; a `retry:` block is kept as (its
milliseconds, the events before it); every other block goes to on_event()
as its fields, which each kind of stream (watch_test.py, changes_test.py)
gives."""
import socket
import threading
import time

from checks import hold_answer


class EventReader:
    patience = 5  # wait()'s seconds, when not told

    def __init__(self, server, path, fields=(), read=True, rcvbuf=None, timeout=15):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", server.port))
        self.sock = server.wrap(self.sock)
        self.path = path
        head = f"GET {path} HTTP/1.1\r\nHost: t\r\n"
        for name, value in fields:
            head += f"{name}: {value}\r\n"
        self.sock.sendall((head + "\r\n").encode())
        self.raw = b""
        self.events = []
        self.comments = 0
        self.closed = False
        self.lock = threading.Lock()
        self.reader = None
        if read:
            self.start()

    def start(self):
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            with self.lock:
                if not chunk:
                    self.closed = True
                    return
                self.raw += chunk
                self._parse()

    def _parse(self):
        if not hasattr(self, "status"):
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.raw[:end].decode()
            self.status = int(head.split()[1])
            self.head = head
            self.raw = self.raw[end + 4:]
            fields = dict(line.split(":", 1) for line in head.split("\r\n")[1:] if ":" in line)
            self.fields = {k.strip(): v.strip() for k, v in fields.items()}
            if self.status == 200:  # the head; a stream's events are held one by one
                hold_answer("GET", self.path, self.status, self.fields, b"")
        if self.status != 200:
            # A refusal: held whole, once its body is in.
            length = int(self.fields.get("Content-Length", "0"))
            if not getattr(self, "held", False) and len(self.raw) >= length:
                hold_answer("GET", self.path, self.status, self.fields, self.raw[:length])
                self.held = True
            return
        while b"\n\n" in self.raw:
            block, self.raw = self.raw.split(b"\n\n", 1)
            lines = block.decode().split("\n")
            if all(line.startswith(":") for line in lines):
                self.comments += 1
                continue
            if lines[0].startswith("retry: "):
                self.retry = (int(lines[0][7:]), len(self.events))
                continue
            fields = dict(line.split(": ", 1) for line in lines if ": " in line)
            # As an EventSource: an id sets the last event id; a block with
            # no data fires no event.
            if "id" in fields:
                self.last_id = fields["id"]
            if "data" not in fields:
                self.bare_ids = getattr(self, "bare_ids", []) + [(fields.get("id"), len(self.events))]
                continue
            self.on_event(fields)

    def on_event(self, fields):
        raise NotImplementedError

    def wait(self, what, seconds=None):
        deadline = time.monotonic() + (self.patience if seconds is None else seconds)
        while time.monotonic() < deadline:
            with self.lock:
                if what(self):
                    return True
            time.sleep(0.01)
        return False

    def close(self):
        # The reader ends before the descriptor is freed: else a connection
        # opened next may get its number, and the reader its bytes.
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)
        except OSError:
            pass
        if self.reader:
            self.reader.join(timeout=10)
        self.sock.close()
