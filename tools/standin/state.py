"""Everything the stand-in remembers, in memory, behind one lock.

Accounts with their file trees, the tokens it issued, contents by hash, partial
uploads kept for resume, published links, the switches and the fault rules.
"""

import secrets
import string
import threading
import time

import feeds
import wire

CLIENT_ID = "ktgoe-nqo"

DEMO_PASSWORD = "demo-password"
DEMO_CODE = "123456"

# (e-mail, second factor); every account signs in with DEMO_PASSWORD and, where it
# has a second factor, the code DEMO_CODE.
BUILTIN_ACCOUNTS = [
    ("demo@talvex.test", None),
    ("2fa@talvex.test", "sms"),
    ("totp@talvex.test", "totp"),
    ("totp-nophone@talvex.test", "totp_no_phone"),
]

# The "totp" key of a second-factor answer, per kind of second factor.
TOTP_VALUE = {"sms": 0, "totp": 1, "totp_no_phone": 2}

DEFAULT_SWITCHES = {
    "captcha_required": False,      # second-factor answers carry a captcha url
    "captcha_text": "7394",         # what the captcha picture shows (digits)
    "rate_limit": 0,                # seconds; non-zero makes every grant answer code 16
    "upload_limit": 1 << 30,        # X-UPLOAD-LIMIT, bytes
    "link_limit": 1000,             # public links per account before 429
    "dispatcher_counter": 100,      # use counter of discovery answers
    "total_bytes": 10 << 30,        # storage size reported by the total-size command
    "token_style": "plain",         # "special": refresh tokens hold + / & =
    "link_id_style": "plain",       # "slash" or "special": short ids with / or blank and ~
    "resume_url": "",               # non-empty: sent as the url: line instead of our own
    "discovery_scheme": "same",     # "same", "http" or "https" for discovered urls
    "lost_files": 0,                # entries of the lost-files answer (padded, see feeds.py)
    "tree_info_flags": 0,           # flags of tree-information answers (2: read-only tree)
    "mount_point": "",              # non-empty: the snapshot starts with a mount point of that name
    "mount_point_count": 1,         # more than 1: that many mount points, the name numbered from 0
    "snapshot_filler": 0,           # made-up files of 200-byte names in a folder "filler" of the snapshot
    "proxy_auth": "",               # CONNECT: "user:password" a proxy asks for (tunnel.py)
    "proxy_refuse": 0,              # CONNECT: non-zero, every tunnel refused with this status
    "etag": "right",                # downloads: "right", "quoted" (in double quotes), "wrong" (one digit off) or "none"
}

MAX_NAME_BYTES = 255

# Storage status bytes the stand-in answers with (the client reads them as results).
ST_OK = 0
ST_NOT_FOUND = 1        # the item or its parent folder does not exist
ST_NO_CONTENT = 2       # a file's content was never uploaded
ST_UNKNOWN_OPCODE = 3
ST_EXISTS = 4
ST_WRONG_KIND = 5       # a file where a folder is wanted, or the reverse
ST_NAME_TOO_LONG = 8
ST_MALFORMED = 9
ST_BAD_NAME = 10


class StorageError(Exception):
    def __init__(self, status, text):
        Exception.__init__(self, text)
        self.status = status


class Node:
    def __init__(self, kind, size=0, mtime=0, digest=b"", inline=b""):
        self.kind = kind            # "dir" or "file"
        self.size = size
        self.mtime = mtime
        self.digest = digest        # the 20-byte hash of its file information
        self.inline = inline        # content of a file of at most 20 bytes


class Account:
    def __init__(self, email, password, second_factor=None, code=DEMO_CODE):
        self.email = email
        self.password = password
        self.second_factor = second_factor
        self.code = code
        self.tree_id = secrets.token_bytes(wire.TREE_ID_SIZE)
        self.revision = 1
        self.nodes = {"": Node("dir")}
        self.links = {}             # path -> (full id, short id)

    def bump(self):
        self.revision += 1
        return self.revision


def split_path(path):
    """Normalises a storage path: no leading or trailing "/", no empty, "." or ".." part."""
    if isinstance(path, bytes):
        try:
            path = path.decode("utf-8")
        except UnicodeDecodeError:
            raise StorageError(ST_BAD_NAME, "path is not UTF-8")
    stripped = path.strip("/")
    if not stripped:
        return ""
    parts = stripped.split("/")
    for part in parts:
        if part in ("", ".", "..") or "\x00" in part:
            raise StorageError(ST_BAD_NAME, "bad path part")
        if len(part.encode("utf-8")) > MAX_NAME_BYTES:
            raise StorageError(ST_NAME_TOO_LONG, "name too long")
    return "/".join(parts)


def parent_of(path):
    return path.rpartition("/")[0]


def _random_text(alphabet, count):
    return "".join(secrets.choice(alphabet) for _ in range(count))


ALNUM = string.ascii_letters + string.digits


class State:
    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            self.switches = dict(DEFAULT_SWITCHES)
            self.faults = []
            self.accounts = {}
            self.access_tokens = {}     # token -> (e-mail, refresh token)
            self.refresh_tokens = {}    # token -> e-mail
            self.tsa_tokens = {}        # token -> e-mail
            self.captchas = {}          # id -> expected text
            self.web_tickets = {}       # ticket -> e-mail
            self.blobs = {}             # HEX40 -> complete content
            self.partials = {}          # HEX40 -> Partial
            self.links = {}             # link id -> (e-mail, path)
            self.reports = []
            # Every secret ever issued or known, so that no log line can carry one.
            self.secrets = set()
            for email, factor in BUILTIN_ACCOUNTS:
                self.add_account(email, DEMO_PASSWORD, factor, DEMO_CODE)

    # --- accounts and tokens -------------------------------------------------

    def add_account(self, email, password, second_factor=None, code=DEMO_CODE):
        if second_factor not in (None, "sms", "totp", "totp_no_phone"):
            raise ValueError("second_factor must be null, sms, totp or totp_no_phone")
        with self.lock:
            account = Account(email, password, second_factor, code)
            self.accounts[email.lower()] = account
            self.secrets.add(password)
            return account

    def account(self, email):
        return self.accounts.get((email or "").strip().lower())

    def _issue(self, prefix, nbytes):
        token = prefix + secrets.token_hex(nbytes)
        self.secrets.add(token)
        return token

    def issue_tokens(self, email, refresh=None):
        with self.lock:
            if refresh is None:
                if self.switches["token_style"] == "special":
                    refresh = "rt+%s/%s&=%s" % (secrets.token_hex(6), secrets.token_hex(6),
                                               secrets.token_hex(6))
                    self.secrets.add(refresh)
                else:
                    refresh = self._issue("rt.", 20)
                self.refresh_tokens[refresh] = email
            access = self._issue("at.", 16)
            self.access_tokens[access] = (email, refresh)
            return access, refresh

    def issue_tsa(self, email):
        with self.lock:
            token = self._issue("tsa.", 16)
            self.tsa_tokens[token] = email
            return token

    def access_email(self, token):
        with self.lock:
            entry = self.access_tokens.get(token)
            return entry[0] if entry else None

    def revoke(self, refresh):
        """Drops a refresh token and every access token made from it."""
        with self.lock:
            if refresh not in self.refresh_tokens:
                return False
            del self.refresh_tokens[refresh]
            for access in [a for a, (_, r) in self.access_tokens.items() if r == refresh]:
                del self.access_tokens[access]
            return True

    def new_captcha(self):
        with self.lock:
            captcha_id = secrets.token_hex(16)      # 32 characters
            self.captchas[captcha_id] = self.switches["captcha_text"]
            return captcha_id, self.switches["captcha_text"]

    def scrub(self, text):
        # Very short test passwords would hit ordinary words; every issued token is long.
        with self.lock:
            found = [s for s in self.secrets if len(s) >= 6 and s in text]
        for secret in sorted(found, key=len, reverse=True):
            text = text.replace(secret, "***")
        return text, bool(found)

    # --- storage tree --------------------------------------------------------

    def _node(self, account, path):
        return account.nodes.get(path)

    def _need_parent(self, account, path):
        parent = account.nodes.get(parent_of(path))
        if parent is None:
            raise StorageError(ST_NOT_FOUND, "parent folder missing")
        if parent.kind != "dir":
            raise StorageError(ST_WRONG_KIND, "parent is a file")

    def make_folder(self, account, raw_path):
        with self.lock:
            path = split_path(raw_path)
            if path in account.nodes:
                raise StorageError(ST_EXISTS, "item exists")
            self._need_parent(account, path)
            account.nodes[path] = Node("dir", mtime=int(time.time()))
            account.bump()
            feeds.record(account, 5, path)
            return path

    def _free_name(self, account, path):
        stem, dot, ext = path.rpartition(".")
        if not dot or "/" in ext:
            stem, ext = path, ""
        for number in range(1, 1 << 20):
            candidate = "%s (%d)%s" % (stem, number, "." + ext if ext else "")
            if candidate not in account.nodes:
                return candidate
        raise StorageError(ST_EXISTS, "no free name")

    def register_file(self, account, raw_path, size, mtime, digest, flags):
        """File information: flags 1 create (any file at the name, also the same one, answers
        "exists"), 5 create under a free name when the name is taken (by any file), 0 create or
        replace.
        Returns the path the file received."""
        with self.lock:
            path = split_path(raw_path)
            if not path:
                raise StorageError(ST_BAD_NAME, "empty path")
            self._need_parent(account, path)
            inline = b""
            if size <= wire.HASH_SIZE:
                inline = digest[:size]
            elif wire.hex40(digest) not in self.blobs:
                raise StorageError(ST_NO_CONTENT, "content not uploaded")
            elif len(self.blobs[wire.hex40(digest)]) != size:
                raise StorageError(ST_NO_CONTENT, "uploaded content has another size")
            existing = account.nodes.get(path)
            if existing is not None:
                if existing.kind == "dir":
                    raise StorageError(ST_EXISTS, "a folder has this name")
                if flags == 5:
                    # A taken name gets a free one whatever the file there holds: the same
                    # command sent twice makes two files.
                    path = self._free_name(account, path)
                elif flags == 1:
                    # Also the very same file: a create answers whether it made the file.
                    raise StorageError(ST_EXISTS, "file exists")
            replaced = path in account.nodes
            account.nodes[path] = Node("file", size, mtime, bytes(digest), inline)
            account.bump()
            feeds.record(account, 8 if replaced else 7, path, account.nodes[path])
            return path

    def content(self, node):
        if node.size <= wire.HASH_SIZE:
            return node.inline
        return self.blobs.get(wire.hex40(node.digest), b"")

    def delete(self, account, raw_path, kind):
        with self.lock:
            path = split_path(raw_path)
            if not path:
                raise StorageError(ST_BAD_NAME, "the root stays")
            node = account.nodes.get(path)
            if node is None:
                raise StorageError(ST_NOT_FOUND, "no such item")
            if node.kind != kind:
                raise StorageError(ST_WRONG_KIND, "item of the other kind")
            for key in [k for k in account.nodes if k == path or k.startswith(path + "/")]:
                del account.nodes[key]
                account.links.pop(key, None)
            account.bump()
            feeds.record(account, 3 if kind == "file" else 6, path)

    def rename(self, account, raw_source, raw_target):
        with self.lock:
            source, target = split_path(raw_source), split_path(raw_target)
            if not source or not target or target == source or target.startswith(source + "/"):
                raise StorageError(ST_BAD_NAME, "cannot move there")
            if source not in account.nodes:
                raise StorageError(ST_NOT_FOUND, "no such item")
            if target in account.nodes:
                raise StorageError(ST_EXISTS, "target exists")
            self._need_parent(account, target)
            moved = [k for k in account.nodes if k == source or k.startswith(source + "/")]
            for key in moved:
                account.nodes[target + key[len(source):]] = account.nodes.pop(key)
                if key in account.links:
                    account.links[target + key[len(source):]] = account.links.pop(key)
            for link_id, (email, path) in list(self.links.items()):
                if email == account.email and (path == source or path.startswith(source + "/")):
                    self.links[link_id] = (email, target + path[len(source):])
            account.bump()
            feeds.record(account, 4, source, target=target)

    def used_bytes(self, account):
        with self.lock:
            return sum(n.size for n in account.nodes.values() if n.kind == "file")

    # --- public links ----------------------------------------------------------

    def _short_id(self):
        style = self.switches["link_id_style"]
        if style == "slash":
            return _random_text(ALNUM, 3) + "/" + _random_text(ALNUM, 6)
        if style == "special":
            return _random_text(ALNUM, 3) + " ~" + _random_text(ALNUM, 5)
        return _random_text(ALNUM, 10)

    def publish(self, account, path):
        """Returns (full id, short id), or None when the link limit is reached."""
        with self.lock:
            if path in account.links:
                return account.links[path]
            if len(account.links) >= self.switches["link_limit"]:
                return None
            full_id = secrets.token_hex(12)
            short_id = self._short_id()
            while short_id in self.links:
                short_id = self._short_id()
            account.links[path] = (full_id, short_id)
            self.links[full_id] = (account.email, path)
            self.links[short_id] = (account.email, path)
            return full_id, short_id

    def resolve_link(self, link_id):
        with self.lock:
            entry = self.links.get(link_id)
            if entry is None:
                return None, None
            account = self.account(entry[0])
            node = account.nodes.get(entry[1]) if account else None
            return entry[1], node


class Partial:
    """Bytes of an upload that ended early, kept for a resumed PUT."""

    def __init__(self):
        self.data = bytearray()
        self.active = False
