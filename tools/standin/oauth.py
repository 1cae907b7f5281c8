"""Token endpoint (POST ROOT/oauth/token) and revocation (GET ROOT/oauth/revoke).

The token endpoint takes the form "client_id=ktgoe-nqo&key=value..." (values
percent-encoded) and always answers HTTP 200 with a JSON object: tokens, or
"error" with "error_code" (3 invalid credentials, 6 token not found, 14 first
factor wanted, 15 second factor wanted, 16 rate limit, 17 wrong code).
"""

import secrets
import urllib.parse

from httpcore import json_response, parse_query, text_response
from state import CLIENT_ID, TOTP_VALUE

INVALID_AUTH_INFO = 3
TOKEN_NOT_FOUND = 6
FIRST_FACTOR = 14
SECOND_FACTOR = 15
RATE_LIMIT = 16
INVALID_AUTH_CODE = 17

ERROR_WORDS = {
    INVALID_AUTH_INFO: "invalid_grant",
    TOKEN_NOT_FOUND: "token_not_found",
    FIRST_FACTOR: "first_factor_required",
    SECOND_FACTOR: "second_factor_required",
    RATE_LIMIT: "rate_limit_exceeded",
    INVALID_AUTH_CODE: "invalid_auth_code",
}


def _error(req, code, **extra):
    req.info["error_code"] = code
    answer = {"error": ERROR_WORDS[code], "error_code": code}
    answer.update(extra)
    return json_response(answer)


def _tokens(app, req, email, refresh=None):
    access, refresh = app.state.issue_tokens(email, refresh)
    req.info["issued"] = "access" if req.info.get("grant") == "refresh" else "access+refresh"
    return json_response({"access_token": access, "refresh_token": refresh,
                          "token_type": "bearer", "expires_in": 86400})


def _captcha_url(req):
    return "%s/captcha/%s.png" % (req.root, secrets.token_hex(8))


def _second_factor(app, req, account, tsa):
    extra = {"tsa_token": tsa, "totp": TOTP_VALUE[account.second_factor]}
    if app.state.switches["captcha_required"]:
        extra["captcha_url"] = _captcha_url(req)
    return _error(req, SECOND_FACTOR, **extra)


def _captcha_passes(app, params):
    captcha_id, text = params.get("captcha_id", ""), params.get("captcha", "")
    with app.state.lock:
        expected = app.state.captchas.pop(captcha_id, None)
    return expected is not None and text.strip().upper() == expected.upper()


def grant_name(params):
    if params.get("grant_type") == "refresh_token":
        return "refresh"
    if params.get("grant_type") != "password":
        return "unsupported"
    if params.get("resend") == "1":
        return "resend"
    if "tsa_token" in params:
        return "second_step"
    return "password"


def token(app, req):
    if req.method != "POST":
        return text_response(405, "POST only")
    body = req.read_body(limit=64 << 10).decode("utf-8", "replace")
    pairs = parse_query(body)
    params = {}
    for key, value in pairs:
        params.setdefault(key, value)
    req.info["keys"] = [key for key, _ in pairs]
    if params.get("client_id") != CLIENT_ID or not body.startswith("client_id="):
        req.info["error"] = "invalid_client"
        return json_response({"error": "invalid_client"}, status=400)
    grant = grant_name(params)
    req.info["grant"] = grant
    state = app.state
    if grant == "unsupported":
        req.info["error_code"] = 1
        return json_response({"error": "unsupported_grant_type", "error_code": 1})
    if state.switches["rate_limit"]:
        return _error(req, RATE_LIMIT, timeout=state.switches["rate_limit"])

    if grant == "refresh":
        with state.lock:
            email = state.refresh_tokens.get(params.get("refresh_token", ""))
        if email is None:
            return _error(req, TOKEN_NOT_FOUND)
        req.info["email"] = email
        return _tokens(app, req, email, params["refresh_token"])

    username = params.get("username", "").strip()
    req.info["email"] = username
    account = state.account(username)

    if grant == "password":
        if account is None or params.get("password") != account.password:
            return _error(req, INVALID_AUTH_INFO)
        if account.second_factor is None:
            return _tokens(app, req, account.email)
        return _second_factor(app, req, account, state.issue_tsa(account.email))

    # Second step or resend: the tsa token must be one we issued for this account.
    tsa = params.get("tsa_token", "")
    with state.lock:
        tsa_email = state.tsa_tokens.get(tsa)
    if account is None or tsa_email is None or tsa_email != account.email:
        return _error(req, FIRST_FACTOR)
    if grant == "resend":
        req.info["code_resent"] = True
        return _second_factor(app, req, account, tsa)
    if state.switches["captcha_required"] and not _captcha_passes(app, params):
        req.info["captcha"] = "failed"
        return _error(req, INVALID_AUTH_CODE, tsa_token=tsa, captcha_url=_captcha_url(req))
    if params.get("auth_code", "") != account.code:
        extra = {"tsa_token": tsa}
        if state.switches["captcha_required"]:
            extra["captcha_url"] = _captcha_url(req)
        return _error(req, INVALID_AUTH_CODE, **extra)
    with state.lock:
        state.tsa_tokens.pop(tsa, None)
    return _tokens(app, req, account.email)


def revoke(app, req):
    """GET ...?refresh_token=<token>. Everything after the key is the token, decoded
    once, so a raw token holding "&" or "+" still arrives whole."""
    if req.method not in ("GET", "HEAD"):
        return text_response(405, "GET only")
    key = "refresh_token="
    # The key comes first, or after other parameters of the revocation address.
    query = req.query_string
    at = 0 if query.startswith(key) else query.find("&" + key)
    if at < 0:
        req.info["error"] = "no refresh_token"
        return text_response(400, "refresh_token missing")
    raw = query[at + (1 if at else 0) + len(key):]
    refresh = urllib.parse.unquote(raw)
    req.info["token_length"] = len(refresh)
    req.info["percent_encoded"] = raw != refresh
    known = app.state.revoke(refresh)
    req.info["revoked"] = known
    if not known:
        return text_response(404, "unknown token")
    return text_response(200, "OK")


ROUTES = [
    ("/oauth/token", True, token),
    ("/oauth/revoke", True, revoke),
]
