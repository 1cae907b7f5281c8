"""Usage statistics (GET ROOT/update?...) and problem reports
(POST ROOT/logpost/v1/log/<e-mail> with a "|V1|" envelope)."""

import itertools
import os
import threading
import urllib.parse

from httpcore import text_response, json_response

_report_lock = threading.Lock()
_report_numbers = itertools.count(1)


def statistics(app, req):
    """Every counter is accepted and logged with its whole query, so tests can compare
    the exact url the client built."""
    if req.method not in ("GET", "HEAD"):
        return text_response(405, "GET only")
    req.info["target"] = req.path + ("?" + req.query_string if req.query_string else "")
    counter = req.arg("i")
    if counter is not None:
        req.info["counter"] = counter
    return text_response(200, "OK")


def parse_envelope(body):
    """TYPE|V1|E-MAIL|percent-encoded MIME message| -> (type, e-mail, message bytes)."""
    text = body.decode("latin-1")
    kind, sep1, rest = text.partition("|V1|")
    email, sep2, rest = rest.partition("|")
    if not (sep1 and sep2 and rest.endswith("|")) or "|" in rest[:-1]:
        return None
    message = urllib.parse.unquote_to_bytes(rest[:-1])
    return kind, email, message


def logpost(app, req):
    if req.method != "POST":
        return text_response(405, "POST only")
    email_in_url = urllib.parse.unquote(req.path[len("/logpost/v1/log/"):])
    body = req.read_body(limit=64 << 20)
    parsed = parse_envelope(body)
    if parsed is None:
        req.info["envelope"] = "malformed"
        return text_response(400, "malformed envelope")
    kind, email, message = parsed
    text, leaked = app.state.scrub(message.decode("utf-8", "replace"))
    req.info.update(report_type=kind, email=email, message_bytes=len(message),
                    url_email_matches=(email == email_in_url))
    if leaked:
        req.info["secret_in_report"] = True
    with _report_lock:
        number = next(_report_numbers)
        path = os.path.join(app.reports_dir, "report-%04d.eml" % number)
        with open(path, "w", encoding="utf-8", newline="") as out:
            out.write(text)
        app.state.reports.append({"type": kind, "email": email, "bytes": len(message),
                                  "file": path})
    req.info["report_file"] = path
    return text_response(200, "OK")


def report_list(app):
    with _report_lock:
        return json_response(list(app.state.reports))


ROUTES = [
    ("/update", True, statistics),
    ("/logpost/v1/log/", False, logpost),
]
