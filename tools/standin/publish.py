"""Publishing (POST ROOT/publish/create) and the public-link pages (ROOT/s/<id>,
ROOT/public/<id>) that serve the published file's bytes."""

import html
import urllib.parse

import pictures
import wire
from httpcore import Response, html_response, parse_query, text_response
from state import StorageError, split_path


def _published_path(params):
    """file=NAME&folder=/FOLDER, file=PATH, or folder=/PATH (all percent-encoded)."""
    if "file" in params:
        folder = params.get("folder", "").strip("/")
        return (folder + "/" if folder else "") + params["file"]
    if "folder" in params:
        return params["folder"]
    return None


def create(app, req):
    if req.method != "POST":
        return text_response(405, "POST only")
    if req.path != "/publish/create":
        return text_response(404, "no such publishing request")
    account = app.authorize(req)
    if account is None:
        return text_response(403, "forbidden")
    params = dict(parse_query(req.read_body(limit=64 << 10).decode("utf-8", "replace")))
    req.info["shortlink"] = params.get("shortlink")
    raw = _published_path(params)
    if raw is None:
        return text_response(400, "file= or folder= missing")
    state = app.state
    with state.lock:
        try:
            path = split_path(raw)
        except StorageError:
            path = None
        req.info["published"] = raw
        if path is None or path not in account.nodes:
            return text_response(404, "no such item")
        ids = state.publish(account, path)
    if ids is None:
        req.info["link_limit"] = True
        return text_response(429, "public link limit reached")
    req.info["link_id"] = ids[1]
    return Response(200, wire.name(ids[0]) + wire.name(ids[1]), "application/octet-stream")


def public_page(app, req):
    base = "/s/" if req.path.startswith("/s/") else "/public/"
    link_id = urllib.parse.unquote(req.path[len(base):])
    req.info["link_id"] = link_id
    if req.method not in ("GET", "HEAD"):
        return text_response(405, "GET only")
    path, node = app.state.resolve_link(link_id)
    if node is None:
        return text_response(404, "no such public link")
    if node.kind == "dir":
        with app.state.lock:
            account = app.state.account(app.state.links[link_id][0])
            names = sorted(k for k in account.nodes if k.startswith(path + "/"))
        items = "".join("<li>%s</li>" % html.escape(name) for name in names)
        return html_response("Talvex: " + html.escape(path), "<ul>%s</ul>" % items)
    data = app.state.content(node)
    return Response(200, data, pictures.sniff_type(data))


ROUTES = [
    ("/publish/", False, create),
    ("/s/", False, public_page),
    ("/public/", False, public_page),
]
