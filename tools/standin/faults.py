"""Fault rules: what goes wrong, for which requests, how often.

A rule is a JSON object. It matches a request whose path starts with "prefix"
(default "/": everything but the control endpoint) and, when given, whose method
is "method", and with "reused": true, only a request that is not the first on its
connection. "skip" lets that many matching requests pass first; "times" limits
how many it hits (absent: all). The first matching rule is the one applied.
"""

import json
import time

import slowanswers

MATCH_KEYS = {"prefix", "method", "reused", "skip", "times"}
ACTION_KEYS = {
    "delay_ms",     # wait this long before answering
    "status",       # answer this HTTP status instead of the service
    "body",         # ... with this text body (status 200 when no status is given)
    "body_hex",     # ... or with these bytes
    "filler_bytes", # ... or with this many filler bytes
    "json",         # ... or with this JSON value
    "headers",      # extra answer headers for the three forms above
    "drop_after",   # close the connection after this many body bytes (request body
                    # when the request has one, else the answer body)
    "stall_ms",     # stop reading (request with a body) or writing (half the answer
                    # body) for this long, then close the connection
    "malformed",    # true: the service's answer body cut to half its length
    "hold",         # true: read the request body, log that the request is held, then answer
                    # nothing until the client goes away or the stand-in stops
    "reset",        # true: reset the connection at once, nothing read and nothing answered
    "duplicate",    # true: the answer goes out twice, a stale copy left behind the real one
    "late_ms",      # make the answer at once (and log it), then send it this much later
    "answer_held",  # true: the service acts on the request and makes its answer (logged), which
                    # then never goes out: held until the client goes away or the stand-in stops
    "interim",      # a 1xx status: an interim answer ("103 Early Hints") sent before anything else
    "until_ms",     # an outage: hold the request until this long after the rule was made, then
                    # serve it as usual (a client gone meanwhile gets nothing)
    "cut_last",     # the service's answer body without its last this many bytes ...
    "cut_after",    # ... or cut to its first this many bytes; its Content-Length fits what is
                    # sent, so the exchange is whole and the reply inside it is not
    "cut_drops",    # true, with one of the two: the full Content-Length is announced instead and
                    # the connection closed after the bytes kept (a cut on the way)
    "acted",        # true, with a replacement answer (status, body, ...): the service acts on the
                    # request first, and the replacement goes out in place of its answer
} | slowanswers.ACTION_KEYS


class FaultRule:
    def __init__(self, fields):
        if not isinstance(fields, dict):
            raise ValueError("a fault rule is a JSON object")
        unknown = set(fields) - MATCH_KEYS - ACTION_KEYS
        if unknown:
            raise ValueError("unknown fault keys: " + ", ".join(sorted(unknown)))
        if not set(fields) & ACTION_KEYS:
            raise ValueError("a fault rule needs an action: " + ", ".join(sorted(ACTION_KEYS)))
        self.fields = dict(fields)
        self.made = time.monotonic()
        self.prefix = fields.get("prefix", "/")
        self.method = fields.get("method", "").upper()
        self.skip = int(fields.get("skip", 0))
        self.times = fields.get("times")
        if self.times is not None:
            self.times = int(self.times)
            if self.times < 1:
                raise ValueError("times must be at least 1")
        self.reused = fields.get("reused", False)
        for key in ("hold", "reset", "duplicate", "reused", "answer_held", "cut_drops", "acted"):
            if key in fields and not isinstance(fields[key], bool):
                raise ValueError(key + " must be true or false")
        if "interim" in fields and (not isinstance(fields["interim"], int) or
                                    not 100 <= fields["interim"] <= 199 or fields["interim"] == 101):
            raise ValueError("interim takes a 1xx status other than 101")
        for key in ("delay_ms", "status", "drop_after", "stall_ms", "late_ms", "filler_bytes", "cut_last",
                    "cut_after", "until_ms"):
            if key in fields and (not isinstance(fields[key], int) or isinstance(fields[key], bool) or
                                  fields[key] < 0):
                raise ValueError(key + " must be a non-negative integer")
        if "cut_last" in fields and "cut_after" in fields:
            raise ValueError("cut_last and cut_after do not go together")
        if "cut_drops" in fields and "cut_last" not in fields and "cut_after" not in fields:
            raise ValueError("cut_drops needs cut_last or cut_after")
        if fields.get("acted") and self.replacement() is None:
            raise ValueError("acted needs a replacement answer: status, body, body_hex, json or filler_bytes")
        slowanswers.check(fields)
        if "body_hex" in fields:
            bytes.fromhex(fields["body_hex"])
        if "headers" in fields and not isinstance(fields["headers"], dict):
            raise ValueError("headers must be an object")

    def matches(self, method, path, reused=False):
        if not path.startswith(self.prefix) or (self.reused and not reused):
            return False
        return not self.method or self.method == method

    def replacement(self):
        """The answer that stands in for the service's, or None."""
        fields = self.fields
        if "json" in fields:
            body, ctype = json.dumps(fields["json"]).encode(), "application/json"
        elif "body_hex" in fields:
            body, ctype = bytes.fromhex(fields["body_hex"]), "application/octet-stream"
        elif "filler_bytes" in fields:
            body, ctype = slowanswers.FILLER[:1] * fields["filler_bytes"], "application/octet-stream"
        elif "body" in fields:
            body, ctype = fields["body"].encode("utf-8"), "text/plain; charset=utf-8"
        elif "status" in fields:
            body, ctype = ("fault status %d\n" % fields["status"]).encode(), "text/plain"
        else:
            return None
        return fields.get("status", 200), body, ctype, dict(fields.get("headers", {}))

    def outage_left(self):
        """Seconds until the outage of an until_ms rule ends (0 once over, or for another rule)."""
        if "until_ms" not in self.fields:
            return 0.0
        return max(0.0, self.made + self.fields["until_ms"] / 1000.0 - time.monotonic())

    def kept_of(self, size):
        """How many bytes of a service's answer body of `size` bytes a cut keeps, or None."""
        if "cut_last" in self.fields:
            return max(0, size - self.fields["cut_last"])
        if "cut_after" in self.fields:
            return min(size, self.fields["cut_after"])
        return None

    def describe(self):
        return {k: v for k, v in self.fields.items() if k not in ("body", "body_hex", "json")}


def take(rules, method, path, reused=False):
    """Finds the rule for a request and counts the hit; spent rules leave the list."""
    for rule in list(rules):
        if not rule.matches(method, path, reused):
            continue
        if rule.skip > 0:
            rule.skip -= 1
            continue
        if rule.times is not None:
            rule.times -= 1
            if rule.times <= 0:
                rules.remove(rule)
        return rule
    return None
