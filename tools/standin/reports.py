"""Usage statistics (GET ROOT/update?...), problem reports (POST ROOT/logpost/v1/log/<e-mail>
with a "|V1|" envelope) and crash dumps (POST ROOT/logpost/v1/log/ with a "|V3_STARTDUMPDATA|"
payload)."""

import base64
import itertools
import os
import re
import threading
import urllib.parse

from httpcore import text_response, json_response

_report_lock = threading.Lock()
# report-0007.eml, report-0007.envelope, dump-0008.core: one count for all of them.
_NUMBERED_FILE = re.compile(r"(?:report|dump)-(\d+)\.")


def start_numbering(app):
    """Reports and dumps are numbered on from the files an earlier run left in the folder (a kept
    state folder under `make run`), so that none of them is written over."""
    numbers = [int(match.group(1)) for match in map(_NUMBERED_FILE.match, os.listdir(app.reports_dir))
               if match]
    app.report_numbers = itertools.count(max(numbers, default=0) + 1)


def statistics(app, req):
    """Every counter is accepted and logged with its whole query, so tests can compare
    the exact url the client built."""
    if req.method not in ("GET", "HEAD"):
        return text_response(405, "GET only")
    req.info["target"] = req.path + ("?" + req.query_string if req.query_string else "")
    counter = req.arg("i")
    if counter is not None:
        req.info["counter"] = counter
    # The free texts decoded, as the service reads them: the additional text and the extra (the
    # signed-in e-mail). "query_keys" shows whether a value broke the query apart.
    for key, field in (("add", "additional"), ("e", "extra")):
        if req.arg(key) is not None:
            req.info[field] = req.arg(key)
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


BOUNDARY = "cloudtalvex"
TEXT_PART = "\r\n--%s\r\nContent-type: text/plain; charset=UTF-8\r\n\r\n" % BOUNDARY
ATTACHMENT = "\r\n--%s\r\nContent-Type: application/octet-stream" % BOUNDARY
END = "\r\n--%s--" % BOUNDARY


def parse_message(text):
    """The report's fields out of the MIME message the client builds: its headers, the user's
    message and e-mails (REPORT) or the reason (LOGS), and the log, decoded. Parts that are not
    where they belong are simply not reported."""
    fields = {}
    head, sep, body = text.partition(TEXT_PART)
    for line in head.split("\r\n"):
        key, colon, value = line.partition(": ")
        if colon and key in ("To", "Reply-To", "Date", "Subject"):
            fields[key.lower().replace("-", "_")] = value
    if not sep:
        return fields
    if body.endswith(END):
        body = body[:-len(END)]
    if body.startswith("Feedback Email: "):
        lines = body.split("\r\n", 6)
        names = ["Feedback Email: ", "Auth Email: ", "Path to file or folder: ", "Date: ", "Report Date: "]
        for name, line in zip(names, lines):
            if line.startswith(name):
                fields[name[:-2].lower().replace(" ", "_")] = line[len(name):]
        if len(lines) == 7 and lines[5] == "Message:":
            message, sep, attachment = lines[6].partition(ATTACHMENT)
            fields["message"] = message
            encoded = attachment.split("\r\n\r\n", 1)[-1].strip()
            try:
                fields["log"] = base64.b64decode(encoded, validate=True).decode("utf-8", "replace")
            except ValueError:
                fields["log_malformed"] = True
    elif body.startswith("Email: "):
        first, _, rest = body.partition("\r\n")
        fields["email"] = first[len("Email: "):]
        reason, _, rest = rest.partition("\r\n---------\r\n")
        if reason.startswith("Reason:"):
            fields["message"] = reason[len("Reason:"):]
        if rest.endswith("\r\n"):
            fields["log"] = rest[:-2]
    return fields


def parse_dump(body):
    """|V3_STARTDUMPDATA|PLATFORM|VERSION|base64 dump|base64 database|ENDDUMPDATA|"""
    parts = body.decode("latin-1").split("|")
    if len(parts) != 8 or parts[:2] != ["", "V3_STARTDUMPDATA"] or parts[6:] != ["ENDDUMPDATA", ""]:
        return None
    try:
        dump = base64.b64decode(parts[4], validate=True)
        database = base64.b64decode(parts[5], validate=True)
    except ValueError:
        return None
    return parts[2], parts[3], dump, database


def crash_dump(app, req, body):
    parsed = parse_dump(body)
    if parsed is None:
        req.info["dump"] = "malformed"
        return text_response(400, "malformed dump")
    platform, version, dump, database = parsed
    with _report_lock:
        number = next(app.report_numbers)
        path = os.path.join(app.reports_dir, "dump-%04d.core" % number)
        with open(path, "wb") as out:
            out.write(dump)
    req.info.update(dump_platform=platform, dump_version=version, dump_bytes=len(dump),
                    database_bytes=len(database), dump_file=path)
    return text_response(200, "OK")


def logpost(app, req):
    if req.method != "POST":
        return text_response(405, "POST only")
    email_in_url = urllib.parse.unquote(req.path[len("/logpost/v1/log/"):])
    body = req.read_body(limit=64 << 20)
    if body.startswith(b"|V3_STARTDUMPDATA|"):
        return crash_dump(app, req, body)
    parsed = parse_envelope(body)
    if parsed is None:
        req.info["envelope"] = "malformed"
        return text_response(400, "malformed envelope")
    kind, email, message = parsed
    raw_text = message.decode("utf-8", "replace")
    fields = parse_message(raw_text)
    # Secrets are looked for in the decoded log as well: a REPORT carries it in Base64.
    text, leaked = app.state.scrub(raw_text)
    for key, value in list(fields.items()):
        if isinstance(value, str):
            fields[key], found = app.state.scrub(value)
            leaked = leaked or found
    req.info.update(report_type=kind, email=email, url_email=email_in_url, message_bytes=len(message),
                    url_email_matches=(email == email_in_url))
    req.info["report"] = fields
    if leaked:
        req.info["secret_in_report"] = True
    with _report_lock:
        number = next(app.report_numbers)
        path = os.path.join(app.reports_dir, "report-%04d.eml" % number)
        with open(path, "w", encoding="utf-8", newline="") as out:
            out.write(text)
        # The request body as it came, for tests that compare it byte for byte.
        envelope_path = os.path.join(app.reports_dir, "report-%04d.envelope" % number)
        with open(envelope_path, "wb") as out:
            out.write(body)
        app.state.reports.append({"type": kind, "email": email, "bytes": len(message),
                                  "file": path})
    req.info["report_file"] = path
    req.info["envelope_file"] = envelope_path
    return text_response(200, "OK")


def report_list(app):
    with _report_lock:
        return json_response(list(app.state.reports))


ROUTES = [
    ("/update", True, statistics),
    ("/logpost/v1/log/", False, logpost),
]
