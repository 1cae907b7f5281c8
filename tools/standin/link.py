"""A distant service over a slow link: round-trip latency, idle connections closed by
the server, a bandwidth limit, and counts of the connections and TLS handshakes.

On 127.0.0.1 a round trip costs nothing and no connection is ever closed for being
idle, so a client that opens a new connection (and a new TLS session) for every
request looks as fast as one that keeps them. This module makes the difference show:

  latency_ms     one round trip. A new connection waits one round trip before anything
                 is read from it (the TCP handshake); a TLS handshake waits one round
                 trip more (TLS 1.3, or a resumed session) or two (a full TLS 1.2
                 handshake); every answer (and every "100 Continue") waits one.
  idle_close_s   a connection that carries no request for this many seconds is closed
                 by the stand-in, as real services close idle keep-alive connections.
  idle_close_status  when not 0, the stand-in first answers a connection it closes for
                 idleness with this status and "Connection: close", as some fronts do
                 (408 Request Timeout); the log says so in an "idle_answer" line.
  bandwidth      bytes per second each way, per connection (0: no limit).
"""

import select
import ssl
import threading
import time

SETTING_KEYS = ("latency_ms", "idle_close_s", "idle_close_status", "bandwidth")
COUNT_KEYS = ("connections", "tls_handshakes", "tls_resumed", "idle_closed")


def check(settings):
    """Raises ValueError unless `settings` is an object of known, non-negative numbers."""
    if not isinstance(settings, dict):
        raise ValueError("link takes an object")
    for key, value in settings.items():
        if key not in SETTING_KEYS:
            raise ValueError("unknown link setting " + key)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
            raise ValueError(key + " takes a non-negative number")


class Connection:
    """What the stand-in knows of one client connection."""

    def __init__(self, number):
        self.number = number
        self.requests = 0
        self.tls = None          # None (plain HTTP), "full" or "resumed"


class Link:
    def __init__(self, latency_ms=0, idle_close_s=0, bandwidth=0):
        self._lock = threading.Lock()
        self._settings = {"latency_ms": 0, "idle_close_s": 0, "idle_close_status": 0, "bandwidth": 0}
        self.configure({"latency_ms": latency_ms, "idle_close_s": idle_close_s,
                        "bandwidth": bandwidth})
        self._counts = dict.fromkeys(COUNT_KEYS, 0)
        self._current = threading.local()

    def configure(self, settings):
        check(settings)
        with self._lock:
            self._settings.update(settings)

    def _get(self, key):
        with self._lock:
            return self._settings[key]

    def _count(self, key):
        with self._lock:
            self._counts[key] += 1

    def summary(self):
        with self._lock:
            result = dict(self._settings)
            result.update(self._counts)
            return result

    def round_trips(self, count, stopping):
        latency = self._get("latency_ms")
        if latency > 0 and count > 0:
            stopping.wait(latency * count / 1000.0)

    # --- one connection, on its own thread ---------------------------------

    def accepted(self, stopping):
        """A new connection: numbered, counted, and held one round trip (the TCP
        handshake) before the server reads from it."""
        with self._lock:
            self._counts["connections"] += 1
            connection = Connection(self._counts["connections"])
        self._current.connection = connection
        self.round_trips(1, stopping)
        return connection

    def tls_done(self, sock, stopping):
        """After the server's side of a TLS handshake: counted, and held for the round
        trips the handshake takes."""
        connection = self.current()
        resumed = bool(getattr(sock, "session_reused", False))
        self._count("tls_handshakes")
        if resumed:
            self._count("tls_resumed")
        if connection is not None:
            connection.tls = "resumed" if resumed else "full"
        full_tls12 = not resumed and sock.version() not in ("TLSv1.3", None)
        self.round_trips(2 if full_tls12 else 1, stopping)

    def current(self):
        return getattr(self._current, "connection", None)

    def ended(self):
        self._current.connection = None

    def next_request(self):
        """Counts a request on the current connection; (connection number, its n-th
        request), or (None, None) outside a counted connection."""
        connection = self.current()
        if connection is None:
            return None, None
        connection.requests += 1
        return connection.number, connection.requests

    def wait_for_request(self, sock):
        """False when the connection stays idle past idle_close_s (the caller closes
        it); True when a request (or the peer's end) may be read."""
        if isinstance(sock, ssl.SSLSocket) and sock.pending():
            return True
        started = time.monotonic()
        while True:
            # The limit in force now: a change through the control endpoint applies to
            # connections already waiting too.
            limit = self._get("idle_close_s")
            if not limit:
                return True
            left = limit - (time.monotonic() - started)
            if left <= 0:
                self._count("idle_closed")
                return False
            try:
                readable, _, _ = select.select([sock], [], [], min(left, 0.25))
            except (OSError, ValueError):
                return True
            if readable:
                return True

    def idle_limit(self):
        return self._get("idle_close_s")

    def idle_close_status(self):
        return self._get("idle_close_status")

    # --- bandwidth ---------------------------------------------------------

    def chunk_size(self, wanted):
        """Reads and writes are cut to a tenth of a second's worth under a limit."""
        bandwidth = self._get("bandwidth")
        if bandwidth <= 0:
            return wanted
        return max(1, min(wanted, int(bandwidth / 10)))

    def carried(self, count, stopping):
        """Holds the caller as long as `count` bytes take at the bandwidth."""
        bandwidth = self._get("bandwidth")
        if bandwidth > 0 and count > 0:
            stopping.wait(count / float(bandwidth))

    def write(self, wfile, data, stopping):
        """Writes `data` at the bandwidth."""
        if self._get("bandwidth") <= 0:
            wfile.write(data)
            return
        view = memoryview(data)
        while view:
            piece = view[:self.chunk_size(len(view))]
            # A piece arrives once the time it takes on the link has passed.
            self.carried(len(piece), stopping)
            wfile.write(piece)
            wfile.flush()
            view = view[len(piece):]
