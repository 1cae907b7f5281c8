"""The web side: home page, web pages, signed-in web link, captcha and avatar pictures."""

import html
import secrets
import urllib.parse

import pictures
from httpcore import Response, html_response, text_response


def home(app, req):
    return html_response("Talvex (local stand-in)",
                         "<p>This is the local stand-in of the Talvex service.</p>")


def page(app, req):
    name = urllib.parse.unquote(req.path[len("/web/"):]) or "index"
    req.info["page"] = name
    if name == "signin":
        return signed_in_page(app, req)
    return html_response("Talvex: " + html.escape(name),
                         "<p>Page <code>%s</code> of the local stand-in.</p>" % html.escape(name))


def signed_in_page(app, req):
    with app.state.lock:
        email = app.state.web_tickets.pop(req.arg("ticket", ""), None)
    req.info["ticket_valid"] = email is not None
    if email is None:
        return html_response("Talvex: sign-in link expired", "<p>Sign in again.</p>", 403)
    return html_response("Talvex", "<p>Signed in as %s.</p>" % html.escape(email))


def web_signin(app, req):
    """POST "access_token=<token>&page=<url>" (neither encoded): 302 to a one-time link."""
    if req.method != "POST":
        return text_response(405, "POST only")
    body = req.read_body(limit=64 << 10).decode("utf-8", "replace")
    prefix = "access_token="
    token, _, landing = body[len(prefix):].partition("&page=") if body.startswith(prefix) \
        else ("", "", "")
    req.info["page"] = landing
    email = app.state.access_email(token)
    if email is None:
        req.info["auth"] = "unknown token"
        return text_response(401, "invalid token")
    ticket = secrets.token_hex(16)
    with app.state.lock:
        app.state.web_tickets[ticket] = email
    location = "%s/web/signin?ticket=%s&page=%s" % (req.root, ticket,
                                                    urllib.parse.quote(landing, safe=""))
    return Response(302, "redirect\n", headers={"Location": location})


def captcha(app, req):
    captcha_id, text = app.state.new_captcha()
    req.info["captcha_id_length"] = len(captcha_id)
    return Response(200, pictures.captcha(text), "image/png", {"X-CAPTCHA-ID": captcha_id})


def avatar(app, req):
    """GET /pic?width=W&height=H&email=E (the e-mail unencoded): a disc for known accounts."""
    email = req.query_string.partition("email=")[2] if "email=" in req.query_string else ""
    email = urllib.parse.unquote(email)
    req.info["email"] = email
    account = app.state.account(email)
    if account is None:
        return text_response(404, "no avatar")
    try:
        size = max(8, min(512, int(req.arg("width", "180"))))
    except ValueError:
        size = 180
    return Response(200, pictures.avatar(account.email, size), "image/png")


ROUTES = [
    ("/", True, home),
    ("/web/", False, page),
    ("/cgi-bin/oauth2", True, web_signin),
    ("/captcha/", False, captcha),
    ("/pic", True, avatar),
]
