"""An HTTP proxy's CONNECT tunnel in front of the stand-in: "CONNECT 127.0.0.1:PORT" is answered
"200 Connection established" and the connection is then spliced, byte for byte, to that port on
127.0.0.1 (the stand-in itself, or another local server). A client set to use an HTTP proxy for
an https:// address meets the proxy's own answer first and the service's only after it, as it
does behind a real proxy.

Switches: "proxy_auth" ("user:password") asks for those credentials (Basic) and answers 407
with Proxy-Authenticate without them; "proxy_refuse" N (not 0) answers every CONNECT with
status N (a 403 of a proxy that forbids the destination). The log line of a CONNECT has
"service": "proxy", "target", "status" and "proxy_auth" ("none", "right" or "wrong"; never the
credentials themselves). Nothing but 127.0.0.1 is ever reached: any other target gets 403."""

import base64
import select
import socket

PROXY_AGENT = "TalvexStandIn-proxy"
LOCAL_HOSTS = ("127.0.0.1", "localhost")


def _target(text):
    """(host, port) of a CONNECT target on this machine, or None."""
    host, colon, port = text.rpartition(":")
    if not colon or not port.isdigit() or not 0 < int(port) < 65536:
        return None
    if host not in LOCAL_HOSTS:
        return None
    return "127.0.0.1", int(port)


def _credentials(handler):
    """The user:password of a Basic Proxy-Authorization header, or None."""
    value = handler.headers.get("Proxy-Authorization") or ""
    scheme, _, encoded = value.partition(" ")
    if scheme.lower() != "basic":
        return None
    try:
        return base64.b64decode(encoded.strip(), validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None


def _answer(handler, status, reason, headers=()):
    """A refusal: a short body, and the connection stays usable for the client's next try."""
    body = ("proxy: %d %s\n" % (status, reason)).encode()
    head = "HTTP/1.1 %d %s\r\nProxy-Agent: %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n" % (
        status, reason, PROXY_AGENT, len(body))
    head += "".join("%s: %s\r\n" % pair for pair in headers)
    handler.wfile.write(head.encode() + b"\r\n" + body)
    handler.wfile.flush()


def _pending(handler):
    """Bytes the client sent after its CONNECT that the request reader already buffered."""
    connection = handler.connection
    connection.setblocking(False)
    try:
        return handler.rfile.read1(1 << 16) or b""
    except OSError:
        return b""
    finally:
        connection.setblocking(True)


def _splice(client, upstream, stopping):
    """Copies both ways until either side ends or the stand-in stops."""
    peers = {client: upstream, upstream: client}
    while not stopping.is_set():
        readable, _, _ = select.select(list(peers), [], [], 0.2)
        for source in readable:
            try:
                data = source.recv(1 << 16)
                if not data:
                    return
                peers[source].sendall(data)
            except OSError:
                return


def handle(app, handler, entry):
    """Serves one CONNECT request; fills the log entry."""
    switches = app.state.switches
    handler.close_connection = True
    entry.update(service="proxy", target=handler.path)
    wanted = switches.get("proxy_auth", "")
    given = _credentials(handler)
    entry["proxy_auth"] = "none" if given is None else ("right" if given == wanted else "wrong")
    refuse = switches.get("proxy_refuse", 0)
    target = _target(handler.path)
    try:
        if wanted and given != wanted:
            entry["status"] = 407
            app.log(entry)
            handler.close_connection = False
            _answer(handler, 407, "Proxy Authentication Required",
                    [("Proxy-Authenticate", 'Basic realm="stand-in"')])
            return
        if refuse or target is None:
            entry["status"] = refuse or 403
            app.log(entry)
            handler.close_connection = False
            _answer(handler, refuse or 403, "Forbidden" if (refuse or 403) == 403 else "Refused")
            return
        try:
            upstream = socket.create_connection(target, timeout=10)
        except OSError as error:
            entry.update(status=502, error=str(error))
            app.log(entry)
            _answer(handler, 502, "Bad Gateway")
            return
        entry["status"] = 200
        app.log(entry)
        with upstream:
            upstream.settimeout(None)
            handler.wfile.write(("HTTP/1.1 200 Connection established\r\nProxy-Agent: %s\r\n\r\n"
                                 % PROXY_AGENT).encode())
            handler.wfile.flush()
            pending = _pending(handler)
            if pending:
                upstream.sendall(pending)
            _splice(handler.connection, upstream, app.stopping)
    except OSError:
        pass
