"""What a sync engine reads of the storage: the snapshot of the whole tree (READPATH,
opcode 117, on "/"), a probe of one path (117 with other parameters), the history of
the account's tree since a revision (HISTORY, 102) and the lost-files list (159).

Every change the storage service makes is recorded on the account as one history
command with the revision it produced, so a history answer is the commands after the
revision asked for, byte for byte as the client reads them.
"""

import wire

SNAPSHOT_MARK = 4294967295      # the second value of a whole-storage READPATH


def _triple():
    return wire.varint(0) + wire.varint(0) + wire.varint(0)


def _history_path(path):
    return wire.name("/" + path)


def record(account, command, path, node=None, target=None):
    """Appends one history command for the change that produced account.revision."""
    body = bytes([command]) + _triple() + _history_path(path)
    if command == 4:
        body += _history_path(target)
    elif command == 5:
        body += wire.varint(0)
    elif command in (7, 8):
        body += wire.varint(node.size) + wire.varint(node.mtime) + wire.varint(0) + bytes(node.digest)
    account.__dict__.setdefault("events", []).append((account.revision, body))


def _children(account, folder):
    prefix = folder + "/" if folder else ""
    names = set()
    for key in account.nodes:
        if key and key.startswith(prefix) and key != folder:
            names.add(key[len(prefix):].split("/", 1)[0])
    return sorted(names)


def _entries(account, folder):
    out = b""
    for child in _children(account, folder):
        path = (folder + "/" if folder else "") + child
        node = account.nodes[path]
        if node.kind == "file":
            out += (b"\x01" + (1).to_bytes(2, "little") + wire.short_name(child) + wire.varint(0) +
                    wire.varint(node.mtime) + wire.varint(node.size) + bytes(node.digest))
        else:
            out += b"\x01" + (2).to_bytes(2, "little") + wire.short_name(child) + wire.varint(0) + wire.varint(0)
            inner = _entries(account, path)
            if inner:
                out += b"\x02" + inner + b"\x03"
    return out


def snapshot(app, account, info):
    used = app.state.used_bytes(account)
    total = app.state.switches["total_bytes"]
    info.update(op="readpath", used=used)
    body = (wire.revision(account.tree_id, account.revision) + wire.varint(total) + wire.varint(used) +
            wire.varint(0))
    body += b"\x01" + (2).to_bytes(2, "little") + wire.short_name("/") + wire.varint(0) + wire.varint(0)
    body += b"\x02" + _mount_point(app) + _entries(account, "") + _filler(app) + b"\x03\x00"
    return body


FILLER_NAME_BYTES = 200


def _filler(app):
    """The switch "snapshot_filler" adds a folder "filler" of that many made-up empty files
    with names of FILLER_NAME_BYTES bytes: a snapshot as large as a big account's, made fast."""
    count = int(app.state.switches.get("snapshot_filler", 0))
    if not count:
        return b""
    tail = wire.varint(0) + wire.varint(0) + wire.varint(0) + bytes(wire.HASH_SIZE)
    pad = "x" * (FILLER_NAME_BYTES - 8)
    files = b"".join(b"\x01" + (1).to_bytes(2, "little") + wire.short_name("%08d%s" % (i, pad)) + tail
                     for i in range(count))
    folder = b"\x01" + (2).to_bytes(2, "little") + wire.short_name("filler") + wire.varint(0) + wire.varint(0)
    return folder + b"\x02" + files + b"\x03"


MOUNTED_TREE = b"\x4d" * wire.TREE_ID_SIZE


def _mount_point(app):
    name = app.state.switches.get("mount_point", "")
    if not name:
        return b""
    count = int(app.state.switches.get("mount_point_count", 1))
    names = [name] if count <= 1 else ["%s%d" % (name, i) for i in range(count)]
    return b"".join(b"\x01" + (0).to_bytes(2, "little") + wire.short_name(n) + wire.varint(42) + MOUNTED_TREE +
                    wire.varint(3) + wire.varint(0) for n in names)


def known_tree(app, account, tree):
    return tree == account.tree_id or (app.state.switches.get("mount_point") and tree == MOUNTED_TREE)


def read_path(app, account, reader, info):
    raw = reader.name()
    mark = reader.varint(32)
    if raw == b"/" and mark == SNAPSHOT_MARK:
        reader.varint(32)
        reader.byte()
        return snapshot(app, account, info)
    reader.varint(32)
    reader.byte()
    path = raw.decode("utf-8", "replace").strip("/")
    info.update(op="probe", item=path)
    body = wire.revision(account.tree_id, account.revision) + wire.varint(0)
    node = account.nodes.get(path)
    if node is not None and path:
        flags = 1 if node.kind == "file" else 2
        body += b"\x01" + flags.to_bytes(2, "little") + wire.short_name(path) + wire.varint(account.revision)
    return body + b"\x00"


def history(app, account, reader, info):
    tree = reader.tree_id()
    start = reader.varint()
    reader.byte()
    info.update(from_revision=start)
    if tree != account.tree_id:
        from state import StorageError, ST_NOT_FOUND
        raise StorageError(ST_NOT_FOUND, "unknown tree")
    events = [body for revision, body in account.__dict__.get("events", []) if revision > start]
    info["commands"] = len(events)
    return (wire.varint(account.revision) + wire.varint(start) + wire.varint(len(events)) + wire.varint(0) +
            b"".join(events))


def lost_files(app, account, reader, info):
    """The switch "lost_files" gives that many made-up entries, each padded with two
    bytes the client must skip."""
    count = int(app.state.switches.get("lost_files", 0))
    out = wire.varint(count)
    for number in range(count):
        fields = bytes([number + 1]) * wire.HASH_SIZE + wire.varint(number) + wire.name("lost/%d.png" % number)
        fields += b"\xee\xee"
        length = len(fields) + 1
        out += wire.varint(length) + fields
    return out


def tree_info_flags(app):
    return int(app.state.switches.get("tree_info_flags", 0))
