"""The control endpoint: switches, fault rules and test fixtures at run time.

POST ROOT/_control with a JSON object (the same object --control takes at start);
its keys are applied in this order:
  reset                  true: back to the state at start (accounts, files, tokens,
                         switches, faults)
  clear_faults           true: drop every fault rule
  faults                 [rule, ...]: replace the fault rules
  add_fault              rule or [rule, ...]: append fault rules
  set                    {switch: value}: change switches (state.DEFAULT_SWITCHES)
  expire_access_tokens   true: every access token issued so far stops working
  expire_refresh_tokens  true: every refresh token (and its access tokens) too
  add_account            {email, password, second_factor, code}
  mkdir                  {email, path}: make a folder and its missing parents
  put_file               {email, path, text | base64}: store a file (parents made)
  add_access_token       {email, token}: a working access token of this exact text
                         (one with "+", "&", "#", "%" or a blank tests the client's escaping)
  link                   {latency_ms, idle_close_s, bandwidth}: the simulated link
                         (link.py); counts of connections and handshakes stay
GET ROOT/_control gives the switches, the fault rules and counts;
GET ROOT/_control/files?email=E the file tree of an account;
GET ROOT/_control/uploads the complete and partial uploads;
GET ROOT/_control/reports the problem reports received;
GET ROOT/_control/whois?token=T whose token T is: {"email", "kind"} with the kind
"access", "refresh" or "tsa"; 404 for a token the stand-in does not know (any more).
ANY ROOT/_control/sink?status=N reads and drops the request body (any method, any size)
and answers status N (default 200) with {"method", "received"}: a target for the HTTP
layer's own tests of sending.
"""

import base64
import json

import faults
import reports
import wire
from httpcore import json_response, text_response
from state import DEFAULT_SWITCHES, DEMO_CODE, StorageError, split_path

ORDER = ["reset", "clear_faults", "faults", "add_fault", "set", "expire_access_tokens",
         "expire_refresh_tokens", "add_account", "mkdir", "put_file", "add_access_token", "link"]


def _check_switch(key, value):
    if key not in DEFAULT_SWITCHES:
        raise ValueError("unknown switch " + key)
    default = DEFAULT_SWITCHES[key]
    if isinstance(default, bool):
        if not isinstance(value, bool):
            raise ValueError(key + " takes true or false")
    elif isinstance(default, int):
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError(key + " takes a non-negative integer")
    elif not isinstance(value, str):
        raise ValueError(key + " takes a text")
    choices = {"token_style": ("plain", "special"),
               "link_id_style": ("plain", "slash", "special"),
               "discovery_scheme": ("same", "http", "https")}
    if key in choices and value not in choices[key]:
        raise ValueError("%s takes one of %s" % (key, ", ".join(choices[key])))
    if key == "captcha_text" and not (value.isdigit() and 1 <= len(value) <= 8):
        raise ValueError("captcha_text takes 1 to 8 digits")


def _account(state, change):
    account = state.account(change.get("email", ""))
    if account is None:
        raise ValueError("no account " + str(change.get("email")))
    return account


def _make_parents(state, account, path):
    parts = path.split("/")
    for end in range(1, len(parts) + 1):
        prefix = "/".join(parts[:end])
        if prefix not in account.nodes:
            state.make_folder(account, prefix)


def apply(app, change):
    """Applies one control object; raises ValueError with a clear text on bad input."""
    if not isinstance(change, dict):
        raise ValueError("control takes a JSON object")
    unknown = set(change) - set(ORDER)
    if unknown:
        raise ValueError("unknown control keys: " + ", ".join(sorted(unknown)))
    state = app.state
    with state.lock:
        if change.get("reset"):
            state.reset()
        if change.get("clear_faults"):
            state.faults = []
        if "faults" in change:
            state.faults = [faults.FaultRule(rule) for rule in change["faults"]]
        if "add_fault" in change:
            rules = change["add_fault"]
            rules = rules if isinstance(rules, list) else [rules]
            state.faults.extend(faults.FaultRule(rule) for rule in rules)
        if "set" in change:
            if not isinstance(change["set"], dict):
                raise ValueError("set takes an object")
            for key, value in change["set"].items():
                _check_switch(key, value)
            state.switches.update(change["set"])
        if change.get("expire_access_tokens"):
            state.access_tokens.clear()
        if change.get("expire_refresh_tokens"):
            state.access_tokens.clear()
            state.refresh_tokens.clear()
        try:
            if "add_account" in change:
                entry = change["add_account"]
                state.add_account(entry["email"], entry["password"],
                                  entry.get("second_factor"), entry.get("code", DEMO_CODE))
            if "mkdir" in change:
                entry = change["mkdir"]
                _make_parents(state, _account(state, entry), split_path(entry["path"]))
            if "put_file" in change:
                entry = change["put_file"]
                account = _account(state, entry)
                path = split_path(entry["path"])
                if "base64" in entry:
                    data = base64.b64decode(entry["base64"], validate=True)
                else:
                    data = entry.get("text", "").encode("utf-8")
                if "/" in path:
                    _make_parents(state, account, path.rpartition("/")[0])
                digest = wire.file_hash(data)
                if len(data) > wire.HASH_SIZE:
                    state.blobs[wire.hex40(digest)] = data
                state.register_file(account, path, len(data), int(entry.get("mtime", 0)),
                                    digest, 0)
            if "add_access_token" in change:
                entry = change["add_access_token"]
                token = entry["token"]
                if not isinstance(token, str) or not token:
                    raise ValueError("add_access_token takes a non-empty token text")
                state.access_tokens[token] = (_account(state, entry).email, None)
                state.secrets.add(token)
            if "link" in change:
                app.link.configure(change["link"])
        except StorageError as error:
            raise ValueError("storage: %s (status %d)" % (error, error.status))
        except KeyError as error:
            raise ValueError("missing key %s" % error)


def summary(app):
    state = app.state
    # Counted before the state's lock is taken: a request's log line takes the log's lock and
    # then the state's (to scrub secrets), so the other order would deadlock against it.
    requests = app.request_count()
    with state.lock:
        return {
            "switches": dict(state.switches),
            "faults": [rule.describe() for rule in state.faults],
            "accounts": sorted(a.email for a in state.accounts.values()),
            "access_tokens": len(state.access_tokens),
            "refresh_tokens": len(state.refresh_tokens),
            "blobs": len(state.blobs),
            "partials": len(state.partials),
            "links": len(state.links),
            "reports": len(state.reports),
            "requests": requests,
            "link": app.link.summary(),
        }


def files(app, req):
    state = app.state
    with state.lock:
        account = state.account(req.arg("email", ""))
        if account is None:
            return text_response(404, "no such account")
        listing = []
        for path in sorted(account.nodes):
            node = account.nodes[path]
            item = {"path": path, "type": node.kind}
            if node.kind == "file":
                item.update(size=node.size, mtime=node.mtime, hash=wire.hex40(node.digest))
            if path in account.links:
                item["link_ids"] = list(account.links[path])
            listing.append(item)
        return json_response({"email": account.email, "revision": account.revision,
                              "used": state.used_bytes(account), "files": listing})


def uploads(app):
    state = app.state
    with state.lock:
        return json_response({
            "complete": {key: len(value) for key, value in state.blobs.items()},
            "partial": {key: len(value.data) for key, value in state.partials.items()},
        })


def whois(app, req):
    token = req.arg("token", "")
    state = app.state
    with state.lock:
        if token in state.access_tokens:
            email, kind = state.access_tokens[token][0], "access"
        elif token in state.refresh_tokens:
            email, kind = state.refresh_tokens[token], "refresh"
        elif token in state.tsa_tokens:
            email, kind = state.tsa_tokens[token], "tsa"
        else:
            return text_response(404, "unknown token")
    return json_response({"email": email, "kind": kind})


def handle(app, req):
    sub = req.path[len("/_control"):]
    req.info["service"] = "control"
    if req.method == "POST" and sub in ("", "/"):
        try:
            change = json.loads(req.read_body(limit=64 << 20).decode("utf-8"))
            apply(app, change)
        except (ValueError, TypeError) as error:
            req.info["error"] = str(error)
            return text_response(400, str(error))
        return json_response(summary(app))
    if sub == "/sink":
        received = sum(len(chunk) for chunk in req.read_chunks())
        try:
            status = int(req.arg("status", "200"))
        except ValueError:
            return text_response(400, "status takes a number")
        return json_response({"method": req.method, "received": received}, status)
    if req.method not in ("GET", "HEAD"):
        return text_response(405, "GET or POST")
    if sub in ("", "/"):
        return json_response(summary(app))
    if sub == "/files":
        return files(app, req)
    if sub == "/uploads":
        return uploads(app)
    if sub == "/reports":
        return reports.report_list(app)
    if sub == "/whois":
        return whois(app, req)
    return text_response(404, "no such control page")
