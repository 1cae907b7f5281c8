"""Answers that arrive slowly or never end: the "trickle_ms", "rate_bps", "endless" and
"head_trickle_ms" fault actions. A client must cut a drip as it cuts a silent one, and read an answer
that comes at a steady rate a real link has, however long it takes."""

import time

ACTION_KEYS = {
    "trickle_ms",   # send the answer body one byte per this many milliseconds
    "endless",      # true: after the answer body, filler bytes without end (no length); with
                    # "rate_bps" as well, at that rate
    "rate_bps",     # send the answer body at this many bytes per second, in tenth-second pieces
    "head_trickle_ms",  # send the status line, then one header line per this many milliseconds,
                        # never the blank line that ends the headers
}

FILLER = b"x" * 8192


def check(fields):
    if "trickle_ms" in fields and (not isinstance(fields["trickle_ms"], int) or fields["trickle_ms"] < 1):
        raise ValueError("trickle_ms must be a positive integer")
    if "rate_bps" in fields and (not isinstance(fields["rate_bps"], int) or fields["rate_bps"] < 10):
        raise ValueError("rate_bps must be an integer of at least 10")
    if "head_trickle_ms" in fields and (not isinstance(fields["head_trickle_ms"], int) or
                                        fields["head_trickle_ms"] < 1):
        raise ValueError("head_trickle_ms must be a positive integer")
    if "endless" in fields and not isinstance(fields["endless"], bool):
        raise ValueError("endless must be true or false")


def plan(rule):
    """("trickle" | "endless", None) when the rule slows its answer down, else None."""
    fields = rule.fields if rule is not None else {}
    if "head_trickle_ms" in fields:
        return "headers"
    if fields.get("endless"):
        return "endless"
    if "trickle_ms" in fields:
        return "trickle"
    if "rate_bps" in fields:
        return "rate"
    return None


def send(handler, resp, mode, rule, stopping):
    """Writes the answer slowly; returns an error text when the peer went away."""
    try:
        if mode == "headers":
            _send_headers_slowly(handler, resp, rule.fields["head_trickle_ms"], stopping)
            return None
        handler.send_response(resp.status)
        for key, value in resp.headers:
            handler.send_header(key, value)
        handler.send_header("Content-Type", resp.ctype)
        if mode in ("trickle", "rate"):
            handler.send_header("Content-Length", str(len(resp.body)))
        handler.send_header("Connection", "close")
        handler.close_connection = True
        handler.end_headers()
        handler.wfile.flush()
        _send_body(handler, mode, resp.body, rule, stopping)
        return None
    except OSError as error:
        return str(error)


def _send_body(handler, mode, body, rule, stopping):
    if mode == "rate":
        _send_at_rate(handler, body, rule.fields["rate_bps"], stopping)
        return
    if mode == "endless" and "rate_bps" in rule.fields:
        # The service's answer, then filler at the same steady rate for ever: a reply that keeps
        # coming just fast enough, however long its reader is willing to wait.
        _send_at_rate(handler, body, rule.fields["rate_bps"], stopping)
        while not stopping.is_set():
            _send_at_rate(handler, FILLER, rule.fields["rate_bps"], stopping)
        return
    if mode == "trickle":
        pause = rule.fields["trickle_ms"] / 1000.0
        for i in range(len(body)):
            if stopping.wait(pause):
                return
            handler.wfile.write(body[i:i + 1])
            handler.wfile.flush()
        return
    handler.wfile.write(body)
    # With "trickle_ms" as well, the filler drips one byte at a time: a server just fast enough
    # never to look stalled.
    drip = rule.fields.get("trickle_ms")
    while not stopping.is_set():
        if drip is not None:
            handler.wfile.flush()
            if stopping.wait(drip / 1000.0):
                return
            handler.wfile.write(FILLER[:1])
        else:
            handler.wfile.write(FILLER)
        handler.wfile.flush()


def _send_headers_slowly(handler, resp, pause_ms, stopping):
    """The status line at once, then a header line now and then, for ever: an answer that has
    begun and never gets past its headers."""
    handler.close_connection = True
    handler.wfile.write(("HTTP/1.1 %d Slow\r\n" % resp.status).encode())
    handler.wfile.flush()
    line = 0
    while not stopping.wait(pause_ms / 1000.0):
        line += 1
        handler.wfile.write(("X-Slow-%d: %d\r\n" % (line, line)).encode())
        handler.wfile.flush()


def _send_at_rate(handler, body, rate, stopping):
    """Each tenth of a second's piece goes out when the time the bytes before it take at the
    rate has passed, so the rate holds on average however late a wake-up comes."""
    piece = max(1, rate // 10)
    started = time.monotonic()
    sent = 0
    while sent < len(body):
        due = started + sent / float(rate)
        wait = due - time.monotonic()
        if wait > 0 and stopping.wait(wait):
            return
        handler.wfile.write(body[sent:sent + piece])
        handler.wfile.flush()
        sent += piece
