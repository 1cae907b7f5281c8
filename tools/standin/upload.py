"""Upload service (ROOT/upload/) and download service (ROOT/download/).

Contents are kept by their hash (HEX40). A PUT that ends early keeps the bytes
received so far; the hash information then offers a resumed PUT from there. A
complete body is accepted only when its content hash equals the HEX40 it was sent to.
"""

import urllib.parse

import pictures
import wire
from httpcore import ConnectionLost, Response, text_response
from state import Partial, StorageError, split_path


def upload(app, req):
    account = app.authorize(req)
    if account is None:
        return text_response(403, "forbidden")
    rest = req.path[len("/upload/"):]
    if rest.startswith("info/"):
        return hash_info(app, req, rest[len("info/"):])
    if rest.startswith("resume/"):
        return put(app, req, rest[len("resume/"):], resumed=True)
    return put(app, req, rest, resumed=False)


def hash_info(app, req, hex40):
    if req.method not in ("GET", "HEAD"):
        return text_response(405, "GET only")
    req.info["hash"] = hex40
    if not wire.is_hex40(hex40):
        return text_response(400, "not a content hash")
    state = app.state
    headers = {"X-UPLOAD-LIMIT": str(state.switches["upload_limit"])}
    with state.lock:
        blob = state.blobs.get(hex40)
        partial = state.partials.get(hex40)
        if blob is not None:
            req.info["known"] = "complete"
            return Response(200, "size:%d\r\n" % len(blob), headers=headers)
        if partial is not None and partial.data and not partial.active:
            resume = state.switches["resume_url"] or req.root + "/upload/resume"
            req.info.update(known="partial", part_size=len(partial.data))
            return Response(200, "url:%s\r\npart_size:%d\r\n" % (resume, len(partial.data)),
                            headers=headers)
    req.info["known"] = "no"
    return Response(404, "unknown\r\n", headers=headers)


def put(app, req, hex40, resumed):
    if req.method != "PUT":
        return text_response(405, "PUT only")
    req.info.update(hash=hex40, resumed=resumed)
    if not wire.is_hex40(hex40):
        return text_response(400, "not a content hash")
    start = 0
    if resumed:
        text = req.arg("from", "")
        if not text.isdigit():
            return text_response(400, "from= must be a byte count")
        start = int(text)
        req.info["from"] = start
    state = app.state
    limit = state.switches["upload_limit"]
    if start + req.length > limit:
        return text_response(413, "larger than the upload limit")
    with state.lock:
        partial = state.partials.get(hex40)
        if partial is not None and partial.active:
            return text_response(409, "this content is being uploaded already")
        if resumed:
            if partial is None or start > len(partial.data):
                return text_response(409, "nothing to resume from there")
            del partial.data[start:]
        else:
            partial = Partial()
            state.partials[hex40] = partial
        partial.active = True
    try:
        for chunk in req.read_chunks():
            partial.data += chunk
            if len(partial.data) > limit:
                raise ConnectionLost("larger than the upload limit")
    except ConnectionLost:
        with state.lock:
            partial.active = False
            if not partial.data:
                state.partials.pop(hex40, None)
        req.info["kept"] = len(partial.data)
        raise
    with state.lock:
        partial.active = False
        data = bytes(partial.data)
        state.partials.pop(hex40, None)
    req.info["size"] = len(data)
    if wire.hex40(wire.content_hash(data)) != hex40:
        req.info["verified"] = False
        return text_response(400, "the content does not match its hash")
    req.info["verified"] = True
    with state.lock:
        existed = hex40 in state.blobs
        state.blobs[hex40] = data
    return text_response(200 if existed else 201, "stored")


def _byte_range(header, size):
    """bytes=A-B (inclusive) -> (A, B), or None when it cannot be served."""
    unit, _, ranges = header.partition("=")
    first, dash, last = ranges.partition("-")
    if unit.strip() != "bytes" or not dash or not first.isdigit():
        return None
    start = int(first)
    end = int(last) if last.isdigit() else size - 1
    if start > end or start >= size:
        return None
    return start, min(end, size - 1)


def download(app, req):
    if req.method not in ("GET", "HEAD"):
        return text_response(405, "GET only")
    account = app.authorize(req)
    if account is None:
        return text_response(403, "forbidden")
    raw = urllib.parse.unquote(req.path[len("/download/"):])
    req.info["file"] = raw
    state = app.state
    with state.lock:
        try:
            node = account.nodes.get(split_path(raw))
        except StorageError:
            node = None
        if node is None or node.kind != "file":
            return text_response(404, "no such file")
        data = state.content(node)
    headers = {"ETag": wire.hex40(wire.content_hash(data)), "Accept-Ranges": "bytes"}
    etag = state.switches.get("etag", "right")
    if etag == "none":
        del headers["ETag"]
    elif etag == "wrong":
        headers["ETag"] = ("0" if headers["ETag"][0] != "0" else "1") + headers["ETag"][1:]
    elif etag == "quoted":
        headers["ETag"] = '"%s"' % headers["ETag"]
    ctype = pictures.sniff_type(data)
    if req.headers.get("Range"):
        span = _byte_range(req.headers["Range"], len(data))
        if span is None:
            headers["Content-Range"] = "bytes */%d" % len(data)
            return Response(416, "", headers=headers)
        headers["Content-Range"] = "bytes %d-%d/%d" % (span[0], span[1], len(data))
        req.info["served_range"] = [span[0], span[1]]
        return Response(206, data[span[0]:span[1] + 1], ctype, headers)
    return Response(200, data, ctype, headers)


ROUTES = [
    ("/upload/", False, upload),
    ("/download/", False, download),
]
