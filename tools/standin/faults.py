"""Fault rules: what goes wrong, for which requests, how often.

A rule is a JSON object. It matches a request whose path starts with "prefix"
(default "/": everything but the control endpoint) and, when given, whose method
is "method". "skip" lets that many matching requests pass first; "times" limits
how many it hits (absent: all). The first matching rule is the one applied.
"""

import json

MATCH_KEYS = {"prefix", "method", "skip", "times"}
ACTION_KEYS = {
    "delay_ms",     # wait this long before answering
    "status",       # answer this HTTP status instead of the service
    "body",         # ... with this text body (status 200 when no status is given)
    "body_hex",     # ... or with these bytes
    "json",         # ... or with this JSON value
    "headers",      # extra answer headers for the three forms above
    "drop_after",   # close the connection after this many body bytes (request body
                    # when the request has one, else the answer body)
    "stall_ms",     # stop reading (request with a body) or writing (half the answer
                    # body) for this long, then close the connection
    "malformed",    # true: the service's answer body cut to half its length
}


class FaultRule:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("a fault rule is a JSON object")
        unknown = set(spec) - MATCH_KEYS - ACTION_KEYS
        if unknown:
            raise ValueError("unknown fault keys: " + ", ".join(sorted(unknown)))
        if not set(spec) & ACTION_KEYS:
            raise ValueError("a fault rule needs an action: " + ", ".join(sorted(ACTION_KEYS)))
        self.spec = dict(spec)
        self.prefix = spec.get("prefix", "/")
        self.method = spec.get("method", "").upper()
        self.skip = int(spec.get("skip", 0))
        self.times = spec.get("times")
        if self.times is not None:
            self.times = int(self.times)
            if self.times < 1:
                raise ValueError("times must be at least 1")
        for key in ("delay_ms", "status", "drop_after", "stall_ms"):
            if key in spec and (not isinstance(spec[key], int) or spec[key] < 0):
                raise ValueError(key + " must be a non-negative integer")
        if "body_hex" in spec:
            bytes.fromhex(spec["body_hex"])
        if "headers" in spec and not isinstance(spec["headers"], dict):
            raise ValueError("headers must be an object")

    def matches(self, method, path):
        if not path.startswith(self.prefix):
            return False
        return not self.method or self.method == method

    def replacement(self):
        """The answer that stands in for the service's, or None."""
        spec = self.spec
        if "json" in spec:
            body, ctype = json.dumps(spec["json"]).encode(), "application/json"
        elif "body_hex" in spec:
            body, ctype = bytes.fromhex(spec["body_hex"]), "application/octet-stream"
        elif "body" in spec:
            body, ctype = spec["body"].encode("utf-8"), "text/plain; charset=utf-8"
        elif "status" in spec:
            body, ctype = ("fault status %d\n" % spec["status"]).encode(), "text/plain"
        else:
            return None
        return spec.get("status", 200), body, ctype, dict(spec.get("headers", {}))

    def describe(self):
        return {k: v for k, v in self.spec.items() if k not in ("body", "body_hex", "json")}


def take(rules, method, path):
    """Finds the rule for a request and counts the hit; spent rules leave the list."""
    for rule in list(rules):
        if not rule.matches(method, path):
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
