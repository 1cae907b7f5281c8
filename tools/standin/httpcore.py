"""HTTP plumbing: one port that speaks HTTP and HTTPS, requests with bounded body
readers, fault rules applied around the services, and the JSON request log."""

import http.server
import json
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import traceback
import urllib.parse

import faults
import link
import slowanswers
import tunnel
from state import CLIENT_ID


class ConnectionLost(Exception):
    """The peer went away, or a fault rule ended the connection."""


class BodyTooLarge(Exception):
    pass


class BadRequest(Exception):
    pass


def parse_query(text):
    """Splits key=value pairs and percent-decodes them. A "+" stays a "+": the client
    percent-encodes what it means, and some values (e-mails) arrive raw."""
    pairs = []
    for part in text.split("&") if text else []:
        if part:
            key, _, value = part.partition("=")
            pairs.append((urllib.parse.unquote(key), urllib.parse.unquote(value)))
    return pairs


class Response:
    def __init__(self, status=200, body=b"", ctype="text/plain; charset=utf-8", headers=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        self.ctype = ctype
        self.headers = list((headers or {}).items())
        self.close = False


def text_response(status, text):
    return Response(status, text + "\n")


def json_response(value, status=200):
    return Response(status, json.dumps(value, indent=None), "application/json")


def html_response(title, body_html, status=200):
    page = ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body><h1>%s</h1>%s</body></html>\n") % (title, title, body_html)
    return Response(status, page, "text/html; charset=utf-8")


class Request:
    def __init__(self, handler, app):
        self.handler = handler
        self.app = app
        self.scheme = "https" if isinstance(handler.connection, ssl.SSLSocket) else "http"
        self.method = handler.command
        target = handler.path
        if "://" in target.split("?", 1)[0]:
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        path, _, query = target.partition("?")
        self.path = path                      # still percent-encoded
        self.query_string = query
        self.query = parse_query(query)
        self.headers = handler.headers
        self.info = {}                        # service fields for the log line
        self.received = 0
        self.drop_after = None
        self.stall_ms = 0
        self.answer_kept = None               # a cut on the way: answer bytes sent before the close
        encoding = (self.headers.get("Transfer-Encoding") or "").lower()
        self.chunked = "chunked" in encoding
        self.length = 0
        if not self.chunked and self.headers.get("Content-Length"):
            try:
                self.length = int(self.headers["Content-Length"])
            except ValueError:
                raise BadRequest("bad Content-Length")
            if self.length < 0:
                raise BadRequest("bad Content-Length")
        self.body_done = not self.chunked and self.length == 0
        self._chunk_left = 0

    @property
    def root(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.app.port)

    def arg(self, key, default=None):
        for k, v in self.query:
            if k == key:
                return v
        return default

    def has_body(self):
        return self.chunked or self.length > 0

    def _read_line(self):
        line = self.handler.rfile.readline(1024)
        if not line.endswith(b"\n"):
            raise ConnectionLost("chunked body ended early")
        return line.strip()

    def _read_some(self, size):
        data = self._read_unthrottled(self.app.link.chunk_size(size))
        self.app.link.carried(len(data), self.app.stopping)
        return data

    def _read_unthrottled(self, size):
        rfile = self.handler.rfile
        if self.body_done:
            return b""
        if self.chunked:
            if self._chunk_left == 0:
                try:
                    self._chunk_left = int(self._read_line().split(b";")[0], 16)
                except ValueError:
                    raise ConnectionLost("bad chunk size")
                if self._chunk_left == 0:
                    while self._read_line():
                        pass
                    self.body_done = True
                    return b""
            data = rfile.read1(min(size, self._chunk_left))
            if not data:
                raise ConnectionLost("chunked body ended early")
            self._chunk_left -= len(data)
            if self._chunk_left == 0:
                self._read_line()
            return data
        left = self.length - self.received
        if left <= 0:
            self.body_done = True
            return b""
        data = rfile.read1(min(size, left))
        if not data:
            raise ConnectionLost("body ended after %d of %d bytes" % (self.received, self.length))
        if len(data) == left:
            self.body_done = True
        return data

    def read_chunks(self, size=1 << 20):
        """Yields the body as it arrives. A fault's drop_after ends it (ConnectionLost)
        after exactly that many bytes have been handed out."""
        while True:
            try:
                chunk = self._read_some(size)
            except OSError as error:
                raise ConnectionLost(str(error))
            if not chunk:
                return
            if self.drop_after is not None and self.received + len(chunk) >= self.drop_after:
                chunk = chunk[:self.drop_after - self.received]
                self.received += len(chunk)
                if chunk:
                    yield chunk
                raise ConnectionLost("dropped by a fault after %d body bytes" % self.received)
            self.received += len(chunk)
            yield chunk

    def read_body(self, limit=1 << 20):
        if self.length > limit:
            raise BodyTooLarge()
        data = bytearray()
        for chunk in self.read_chunks():
            data += chunk
            if len(data) > limit:
                raise BodyTooLarge()
        return bytes(data)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TalvexStandIn/1.0"
    timeout = 120

    linger = False
    requests_served = 0

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        # The first request's wait was the connection's own (Server.finish_request).
        if self.requests_served and not self.server.app.link.wait_for_request(self.connection):
            self.close_connection = True
            self._idle_answer()
            return
        self.requests_served += 1
        http.server.BaseHTTPRequestHandler.handle_one_request(self)

    def _idle_answer(self):
        """Some fronts answer a connection they close for idleness with a status of their own
        (a "408 Request Timeout"), which no request asked for."""
        status = int(self.server.app.link.idle_close_status())
        if not status:
            return
        app = self.server.app
        connection = app.link.current()
        try:
            self.wfile.write(("HTTP/1.1 %d Idle\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
                              % status).encode())
            self.wfile.flush()
        except OSError:
            return
        app.log({"idle_answer": status, "conn": connection.number if connection else None})

    def handle_expect_100(self):
        # The client waits for the "100 Continue" as long as a round trip takes.
        self.server.app.link.round_trips(1, self.server.app.stopping)
        return http.server.BaseHTTPRequestHandler.handle_expect_100(self)

    def finish(self):
        http.server.BaseHTTPRequestHandler.finish(self)
        if self.linger:
            self._lingering_close()

    def _lingering_close(self):
        """After answering a request whose body was left unread, read and drop what the
        client still sends before closing: closing with unread bytes would reset the
        connection and could destroy the answer on its way to the client."""
        deadline = time.monotonic() + 2.0
        try:
            self.connection.shutdown(socket.SHUT_WR)
            self.connection.settimeout(0.5)
            while time.monotonic() < deadline and self.connection.recv(1 << 16):
                pass
        except (OSError, ValueError):
            pass

    def do_GET(self):
        self.server.app.handle(self)

    do_POST = do_PUT = do_HEAD = do_DELETE = do_GET

    def do_CONNECT(self):
        self.server.app.connect(self)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, app, port, tls_context):
        self.app = app
        self.tls_context = tls_context
        http.server.HTTPServer.__init__(self, ("127.0.0.1", port), Handler)

    def server_bind(self):
        # HTTPServer would look its own name up (getfqdn), a lookup that may leave the host.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        link = self.app.link
        link.accepted(self.app.stopping)
        try:
            self._serve_connection(request, client_address, link)
        finally:
            link.ended()

    def _serve_connection(self, request, client_address, link):
        # One port for both schemes: a TLS connection opens with a handshake record (0x16).
        try:
            request.settimeout(30)
            if not link.wait_for_request(request):
                request.close()
                return
            # Headers and body go out in two writes; without this, Nagle holds the body back
            # until the client's delayed ACK (about 40 ms per request on loopback).
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            first = request.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        if first == b"\x16":
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.app.log({"scheme": "https", "tls_error": str(error)})
                return
            link.tls_done(request, self.app.stopping)
        if first:
            self.RequestHandlerClass(request, client_address, self)
        if isinstance(request, ssl.SSLSocket):
            try:
                request.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, socket.timeout, ssl.SSLError)):
            traceback.print_exc()


def _abort(handler):
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _reset(handler):
    """Closes the connection with a reset instead of an orderly end."""
    handler.close_connection = True
    try:
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # The reader holds the socket open; with it closed the close is a real one, and resets.
        handler.rfile.close()
        handler.connection.close()
    except OSError:
        pass


def _copy_of(resp):
    """The bytes of an answer once more, as a front that repeats itself would send them."""
    head = "HTTP/1.1 %d Copy\r\nContent-Type: %s\r\nContent-Length: %d\r\n" % (
        resp.status, resp.ctype, len(resp.body))
    head += "".join("%s: %s\r\n" % (key, value) for key, value in resp.headers)
    return head.encode() + b"\r\n" + resp.body


class App:
    """Routes requests to the services and applies the fault rules around them."""

    def __init__(self, state, log_path):
        self.state = state
        self.port = 0
        self.stopping = threading.Event()
        self.routes = []            # (path, exact, function)
        self.control = None
        self.link = link.Link()
        self._log_lock = threading.Lock()
        self._log_file = open(log_path, "a", buffering=1, encoding="utf-8") if log_path else None
        self._count = 0

    def add_routes(self, routes):
        self.routes.extend(routes)
        self.routes.sort(key=lambda route: -len(route[0]))

    def route(self, req):
        for path, exact, function in self.routes:
            if req.path == path or (not exact and req.path.startswith(path)):
                req.info.setdefault("service", function.__module__)
                return function(self, req)
        return text_response(404, "no such service")

    def authorize(self, req):
        """The account of an authorised request (client_id and token in the query),
        or None; the caller answers 403 then."""
        if req.arg("client_id") != CLIENT_ID:
            req.info["auth"] = "bad client_id"
            return None
        email = self.state.access_email(req.arg("token") or "")
        if email is None:
            req.info["auth"] = "unknown token"
            return None
        req.info["account"] = email
        return self.state.account(email)

    def handle(self, handler):
        started = time.monotonic()
        rule = None
        entry = {"method": handler.command}
        try:
            req = Request(handler, self)
        except BadRequest as error:
            entry.update(path=handler.path.partition("?")[0], error=str(error))
            self._send_plain(handler, 400, str(error), entry)
            return
        entry.update(scheme=req.scheme, path=req.path, query_keys=[k for k, _ in req.query])
        self._note_connection(entry)
        if handler.headers.get("Range"):
            entry["range"] = handler.headers.get("Range")
        if handler.headers.get("Expect"):
            entry["expect"] = handler.headers.get("Expect")
        try:
            if req.path == "/_control" or req.path.startswith("/_control/"):
                resp = self.control(self, req)
            else:
                with self.state.lock:
                    rule = faults.take(self.state.faults, req.method, req.path,
                                       entry.get("conn_req", 1) > 1)
                resp = self._serve(req, rule)
        except ConnectionLost as error:
            req.info["dropped"] = str(error)
            resp = None
        except BodyTooLarge:
            resp = text_response(413, "body too large")
        except Exception:
            traceback.print_exc()
            resp = text_response(500, "stand-in error")
        if resp is not None and resp.status in (204, 304):
            resp.body = b""  # these answers never carry a body; one would corrupt the connection
        if rule is not None:
            entry["fault"] = rule.describe()
        entry.update(req.info)
        entry["req_body"] = req.received
        if rule is not None and rule.fields.get("reset"):
            self.log(entry)
            _reset(handler)
            return
        # The line is written before the answer goes out, so a client that has its
        # answer always finds the line already in the log.
        if resp is None:
            entry["ms"] = round((time.monotonic() - started) * 1000, 1)
            self.log(entry)
            _abort(handler)
            return
        if not req.path.startswith("/_control"):
            self.link.round_trips(1, self.stopping)
        slow = slowanswers.plan(rule)
        if slow is not None:
            entry.update(status=resp.status, resp_body=len(resp.body), slow_answer=slow)
            entry["ms"] = round((time.monotonic() - started) * 1000, 1)
            self.log(entry)
            self._late(rule)
            error = slowanswers.send(req.handler, resp, slow, rule, self.stopping)
            if error:
                self.log({"path": req.path, "write_error": error})
            return
        plan = self._plan(req, resp, rule)
        entry["status"] = resp.status
        entry["resp_body"] = plan[1]
        if plan[0] != "all":
            entry["dropped"] = "answer cut by a fault"
        entry["ms"] = round((time.monotonic() - started) * 1000, 1)
        if rule is not None and rule.fields.get("answer_held"):
            entry["answer_held"] = True
            self.log(entry)
            self._wait_until_gone(req.handler.connection)
            self.log({"path": req.path, "dropped": "answer held by a fault"})
            _abort(handler)
            return
        self.log(entry)
        self._late(rule)
        error = self._send(req, resp, plan, rule)
        if error:
            self.log({"path": req.path, "write_error": error})

    def connect(self, handler):
        """A proxy's CONNECT (tunnel.py): the tunnel, or the proxy's refusal."""
        entry = {"method": handler.command}
        self._note_connection(entry)
        tunnel.handle(self, handler, entry)

    def _note_connection(self, entry):
        """Which connection carried the request and the how-manieth it is there; the first
        request of a TLS connection also says whether its handshake resumed a session."""
        number, nth = self.link.next_request()
        if number is None:
            return
        entry["conn"] = number
        entry["conn_req"] = nth
        connection = self.link.current()
        if nth == 1 and connection.tls:
            entry["tls"] = connection.tls

    def _late(self, rule):
        """A late answer: made (and logged) already, with the service's state of that moment,
        and held back before it goes out, as an answer still on its way."""
        if rule is not None and rule.fields.get("late_ms"):
            self.stopping.wait(rule.fields["late_ms"] / 1000.0)

    def _serve(self, req, rule):
        if rule is None:
            return self.route(req)
        fields = rule.fields
        if fields.get("reset"):
            return None
        if fields.get("interim"):
            self._interim(req.handler, fields["interim"])
        if fields.get("hold"):
            self._hold(req)
        if rule.outage_left() > 0:
            self.stopping.wait(rule.outage_left())
        if fields.get("delay_ms"):
            self.stopping.wait(fields["delay_ms"] / 1000.0)
        req.stall_ms = fields.get("stall_ms", 0)
        if "stall_ms" in fields and req.has_body():
            # Said at once, so that a test knows the client is now in its stalled send.
            self.log({"method": req.method, "scheme": req.scheme, "path": req.path, "stalled": True})
            self.stopping.wait(fields["stall_ms"] / 1000.0)
            raise ConnectionLost("stalled by a fault")
        replacement = rule.replacement()
        if replacement is not None and not fields.get("acted"):
            status, body, ctype, headers = replacement
            return Response(status, body, ctype, headers)
        if "drop_after" in fields and req.has_body():
            req.drop_after = fields["drop_after"]
        resp = self.route(req)
        if replacement is not None:
            # The service has acted; what goes out in place of its answer is another's page.
            req.info["acted"] = True
            status, body, ctype, headers = replacement
            return Response(status, body, ctype, headers)
        if fields.get("malformed"):
            resp.body = resp.body[:len(resp.body) // 2]
        kept = rule.kept_of(len(resp.body))
        if kept is not None and fields.get("cut_drops"):
            req.answer_kept = kept
        elif kept is not None:
            resp.body = resp.body[:kept]
        return resp

    @staticmethod
    def _interim(handler, status):
        """An interim answer ahead of the real one, as a front that sends early hints does."""
        try:
            handler.wfile.write(("HTTP/1.1 %d Interim\r\nLink: </web/hint>; rel=preload\r\n\r\n"
                                 % status).encode())
            handler.wfile.flush()
        except OSError as error:
            raise ConnectionLost(str(error))

    def _hold(self, req):
        """Takes the whole request, says so in the log (a test waits for that line to know the
        client now waits for its answer), and never answers."""
        for _ in req.read_chunks():
            pass
        self.log({"method": req.method, "scheme": req.scheme, "path": req.path, "held": True,
                  "req_body": req.received})
        self._wait_until_gone(req.handler.connection)
        raise ConnectionLost("held by a fault")

    def _wait_until_gone(self, connection):
        """Returns once the client closed the connection or the stand-in stops."""
        while not self.stopping.is_set():
            readable, _, _ = select.select([connection], [], [], 0.1)
            if not readable:
                continue
            try:
                if not connection.recv(1):
                    break
            except (OSError, ValueError):
                break

    @staticmethod
    def _plan(req, resp, rule):
        """How much of the answer body goes out: ("all" | "drop" | "stall", bytes)."""
        size = 0 if req.method == "HEAD" else len(resp.body)
        if req.answer_kept is not None:
            return "drop", min(size, req.answer_kept)
        fields = rule.fields if rule is not None and not req.has_body() else {}
        if "drop_after" in fields:
            return "drop", min(size, fields["drop_after"])
        if "stall_ms" in fields:
            return "stall", size // 2
        return "all", size

    def _send(self, req, resp, plan, rule=None):
        """Writes the answer; returns an error text when the peer went away."""
        handler = req.handler
        mode, count = plan
        try:
            handler.send_response(resp.status)
            for key, value in resp.headers:
                handler.send_header(key, value)
            if resp.status not in (204, 304):     # their body was emptied above; no length
                handler.send_header("Content-Type", resp.ctype)
                handler.send_header("Content-Length", str(len(resp.body)))
            if resp.close or not req.body_done:
                # An unread request body would be taken for the next request.
                handler.send_header("Connection", "close")
                handler.close_connection = True
                handler.linger = not req.body_done
            handler.end_headers()
            self.link.write(handler.wfile, resp.body[:count], self.stopping)
            if mode == "all" and rule is not None and rule.fields.get("duplicate"):
                handler.wfile.write(_copy_of(resp))
                self.log({"path": req.path, "duplicate_sent": True})
            if mode == "stall":
                handler.wfile.flush()
                self.stopping.wait(req.stall_ms / 1000.0)
            if mode != "all":
                handler.wfile.flush()
                _abort(handler)
            return None
        except OSError as error:
            handler.close_connection = True
            return str(error)

    def _send_plain(self, handler, status, text, entry):
        try:
            handler.send_response(status)
            handler.send_header("Content-Length", str(len(text) + 1))
            handler.send_header("Connection", "close")
            handler.end_headers()
            handler.wfile.write(text.encode() + b"\n")
        except OSError:
            pass
        handler.close_connection = True
        entry["status"] = status
        self.log(entry)

    def log(self, entry):
        """One JSON line per request. Any issued token or known password that got into
        a field is replaced by *** and the line marked, so tests can see the leak.
        Takes the log's lock and then the state's: nothing may log or count the log's lines
        while it holds the state's lock."""
        with self._log_lock:
            self._count += 1
            record = {"n": self._count, "t": round(time.time(), 3)}
            record.update(entry)
            line, leaked = self.state.scrub(json.dumps(record))
            if leaked:
                record["secret_scrubbed"] = True
                line, _ = self.state.scrub(json.dumps(record))
            if self._log_file is not None:
                self._log_file.write(line + "\n")

    def request_count(self):
        with self._log_lock:
            return self._count
