"""Storage command service: POST ROOT/storage/command with a binary command.

The body is an opcode (LEB128) and its parameters; the answer body is a status
byte followed by the command's results. Every successful change answers the
account's revision (kind 1: tree id, number), which grows by one per change.
"""

import feeds
import wire
from httpcore import Response, text_response
from state import ST_MALFORMED, ST_NOT_FOUND, ST_OK, ST_UNKNOWN_OPCODE, StorageError

OP_NAMES = {
    23: "total_size", 101: "revisions", 103: "file_info", 104: "delete_file",
    102: "history", 105: "rename", 106: "create_folder", 107: "delete_folder", 117: "read_path",
    122: "tree_info",
    159: "lost_files",
}


def _path_text(raw):
    return raw.decode("utf-8", "replace")


def _revision(account):
    return wire.revision(account.tree_id, account.revision)


def total_size(app, account, reader, info):
    used = app.state.used_bytes(account)
    info.update(used=used, total=app.state.switches["total_bytes"])
    return wire.varint(used) + wire.varint(app.state.switches["total_bytes"])


def revisions(app, account, reader, info):
    return wire.varint(1) + _revision(account)


def file_info(app, account, reader, info):
    reader.revision()
    raw_path = reader.name()
    size = reader.varint()
    mtime = reader.varint()
    reader.varint(32)
    digest = reader.raw(wire.HASH_SIZE)
    flags = reader.varint(32)
    info.update(item=_path_text(raw_path), size=size, flags=flags, hash=wire.hex40(digest))
    if flags not in (0, 1, 5):
        raise StorageError(ST_MALFORMED, "unknown file-information flags")
    path = app.state.register_file(account, raw_path, size, mtime, digest, flags)
    reply = _revision(account)
    if flags == 5:
        # The name the file received, as a short name (its last part).
        reply += wire.short_name(path.rpartition("/")[2])
        info["stored_as"] = path
    return reply


def delete_file(app, account, reader, info):
    reader.revision()
    raw_path = reader.name()
    info["item"] = _path_text(raw_path)
    app.state.delete(account, raw_path, "file")
    return _revision(account)


def rename(app, account, reader, info):
    reader.revision()
    source = reader.name()
    reader.revision()
    target = reader.name()
    reader.varint(32)
    info.update(item=_path_text(source), target=_path_text(target))
    app.state.rename(account, source, target)
    return _revision(account) + _revision(account)


def create_folder(app, account, reader, info):
    reader.revision()
    raw_path = reader.name()
    reader.varint(32)
    info["item"] = _path_text(raw_path)
    app.state.make_folder(account, raw_path)
    return _revision(account)


def delete_folder(app, account, reader, info):
    reader.revision()
    raw_path = reader.name()
    reader.varint(32)
    info["item"] = _path_text(raw_path)
    app.state.delete(account, raw_path, "dir")
    return _revision(account)


def tree_info(app, account, reader, info):
    tree = reader.tree_id()
    reader.varint(32)
    if not feeds.known_tree(app, account, tree):
        raise StorageError(ST_NOT_FOUND, "unknown tree")
    return wire.varint(account.revision) + wire.varint(0) + wire.varint(feeds.tree_info_flags(app))


HANDLERS = {
    23: total_size, 101: revisions, 102: feeds.history, 103: file_info, 104: delete_file, 105: rename,
    106: create_folder, 107: delete_folder, 117: feeds.read_path, 122: tree_info, 159: feeds.lost_files,
}


def command(app, req):
    if req.method != "POST":
        return text_response(405, "POST only")
    account = app.authorize(req)
    if account is None:
        return text_response(403, "forbidden")
    reader = wire.Reader(req.read_body(limit=1 << 20))
    info = {}
    try:
        opcode = reader.varint(8)
        info["opcode"] = opcode
        info["op"] = OP_NAMES.get(opcode, "unknown")
        handler = HANDLERS.get(opcode)
        if handler is None:
            status, payload = ST_UNKNOWN_OPCODE, b""
        else:
            with app.state.lock:
                payload = handler(app, account, reader, info)
            status = ST_OK
    except wire.Truncated as error:
        status, payload = ST_MALFORMED, b""
        info["error"] = "malformed command: %s" % error
    except StorageError as error:
        status, payload = error.status, b""
        info["error"] = str(error)
    info["status_byte"] = status
    req.info.update(info)
    return Response(200, bytes([status]) + payload, "application/octet-stream")


ROUTES = [("/storage/command", True, command)]
