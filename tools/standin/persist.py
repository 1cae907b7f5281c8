"""Keeps what the stand-in knows between runs: accounts, tokens, files, uploads and links.

`make run` starts a new stand-in each time; without this, the tokens the program stored on the
last run would be unknown to the new one. The file is JSON (bytes as base64), written atomically
with mode 0600 when the stand-in stops, and read when it starts. Fault rules, switches, captchas,
partial uploads and second-factor tokens are per run and are not kept.
"""

import base64
import json
import os

from state import Account, Node

VERSION = 1


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def _account_to_json(account):
    return {
        "email": account.email,
        "password": account.password,
        "second_factor": account.second_factor,
        "code": account.code,
        "tree_id": _b64(account.tree_id),
        "revision": account.revision,
        "nodes": {path: {"kind": n.kind, "size": n.size, "mtime": n.mtime,
                         "digest": _b64(n.digest), "inline": _b64(n.inline)}
                  for path, n in account.nodes.items()},
        "links": {path: list(ids) for path, ids in account.links.items()},
    }


def _account_from_json(data):
    account = Account(data["email"], data["password"], data["second_factor"], data["code"])
    account.tree_id = _unb64(data["tree_id"])
    account.revision = int(data["revision"])
    account.nodes = {path: Node(n["kind"], int(n["size"]), int(n["mtime"]), _unb64(n["digest"]),
                                _unb64(n["inline"]))
                     for path, n in data["nodes"].items()}
    account.links = {path: tuple(ids) for path, ids in data["links"].items()}
    return account


def save(state, path):
    with state.lock:
        data = {
            "version": VERSION,
            "accounts": {key: _account_to_json(a) for key, a in state.accounts.items()},
            "access_tokens": {t: list(entry) for t, entry in state.access_tokens.items()},
            "refresh_tokens": dict(state.refresh_tokens),
            "blobs": {digest: _b64(content) for digest, content in state.blobs.items()},
            "links": {link: list(entry) for link, entry in state.links.items()},
        }
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        json.dump(data, out)
    os.replace(temporary, path)


def load(state, path):
    """Replaces the state's kept parts with the file's; False when there is no file yet."""
    try:
        with open(path, encoding="utf-8") as source:
            data = json.load(source)
    except FileNotFoundError:
        return False
    if data.get("version") != VERSION:
        raise ValueError("kept state of an unknown version")
    accounts = {key: _account_from_json(a) for key, a in data["accounts"].items()}
    with state.lock:
        state.accounts.update(accounts)
        state.access_tokens = {t: tuple(entry) for t, entry in data["access_tokens"].items()}
        state.refresh_tokens = dict(data["refresh_tokens"])
        state.blobs = {digest: _unb64(content) for digest, content in data["blobs"].items()}
        state.links = {link: tuple(entry) for link, entry in data["links"].items()}
        # Nothing that was secret may show up in the request log after a restart either.
        state.secrets.update(state.access_tokens)
        state.secrets.update(state.refresh_tokens)
        state.secrets.update(a.password for a in accounts.values())
    return True
