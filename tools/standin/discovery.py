"""Server discovery: GET ROOT/dispatcher/<letter>, answered with one line
"<url> <address> <counter>\\r\\n" that points the client back at this stand-in."""

from httpcore import Response, text_response

# letter -> path under the root of the url handed out
SERVICES = {
    "o": "/oauth/token",        # token endpoint
    "O": "/oauth/revoke",       # token revocation
    "d": "/download/",          # download service
    "W": "/public/",            # base of full-form public links
    "s": "/s/",                 # base of short-form public links
    "w": "/publish/",           # publishing service ("create" is appended)
    "m": "/storage/command",    # storage command service
    "u": "/upload/",            # upload service ("info/" + hash, hash)
}

SERVER_ADDRESS = "127.0.0.1"


def service_url(app, req, letter):
    scheme = app.state.switches["discovery_scheme"]
    if scheme not in ("http", "https"):
        scheme = req.scheme
    return "%s://127.0.0.1:%d%s" % (scheme, app.port, SERVICES[letter])


def dispatcher(app, req):
    letter = req.path[len("/dispatcher/"):]
    req.info["letter"] = letter
    if req.method not in ("GET", "HEAD"):
        return text_response(405, "GET only")
    if letter not in SERVICES:
        return text_response(404, "unknown service letter")
    line = "%s %s %d\r\n" % (service_url(app, req, letter), SERVER_ADDRESS,
                             app.state.switches["dispatcher_counter"])
    return Response(200, line)


ROUTES = [("/dispatcher/", False, dispatcher)]
