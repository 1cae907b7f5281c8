"""Byte-level forms shared by the storage, upload and publishing services.

Numbers are unsigned LEB128 (seven bits a byte, low group first). A name is
varint32 (byte length + 1), the UTF-8 bytes and one 0 byte; a short name is one
length byte and the bytes. A reply revision is varint kind 1 followed by a
12-byte tree id and a varint64 number.
"""

import hashlib

HASH_PREFIX = b"deVuded"
TREE_ID_SIZE = 12
HASH_SIZE = 20
MAX_VARINT_BYTES = 10


class Truncated(Exception):
    """A command ended before one of its fields was complete."""


def varint(value):
    if value < 0:
        raise ValueError("varint of a negative number")
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def name(text):
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return varint(len(raw) + 1) + raw + b"\x00"


def short_name(text):
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if len(raw) > 255:
        raise ValueError("short name longer than 255 bytes")
    return bytes([len(raw)]) + raw


def revision(tree_id, number):
    return varint(1) + bytes(tree_id) + varint(number)


class Reader:
    """Bounded reader over one request body: every read checks what remains."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def remaining(self):
        return len(self.data) - self.pos

    def raw(self, count):
        if count < 0 or count > self.remaining():
            raise Truncated("need %d bytes, %d left" % (count, self.remaining()))
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def byte(self):
        return self.raw(1)[0]

    def varint(self, bits=64):
        value = 0
        for index in range(MAX_VARINT_BYTES):
            b = self.byte()
            value |= (b & 0x7F) << (7 * index)
            if not b & 0x80:
                if value >> bits:
                    raise Truncated("varint wider than %d bits" % bits)
                return value
        raise Truncated("varint longer than %d bytes" % MAX_VARINT_BYTES)

    def name(self):
        count = self.varint(32)
        raw = self.raw(count)
        return raw.split(b"\x00", 1)[0]

    def tree_id(self):
        return self.raw(TREE_ID_SIZE)

    def revision(self):
        """Request form: a raw kind byte, then no pair (0), one pair (1) or two."""
        kind = self.byte()
        pairs = 0 if kind == 0 else 1 if kind == 1 else 2
        result = [kind]
        for _ in range(pairs):
            result.append((self.tree_id(), self.varint()))
        return result


def content_hash(data):
    """Digest of a received body: SHA-1 over the prefix, the bytes and the decimal size."""
    digest = hashlib.sha1(HASH_PREFIX)
    digest.update(data)
    digest.update(str(len(data)).encode("ascii"))
    return digest.digest()


def file_hash(data):
    """Hash a file carries in its file information: a file of at most 20 bytes is its
    own hash, zero-padded; a larger one takes the SHA-1 form."""
    if len(data) <= HASH_SIZE:
        return bytes(data) + b"\x00" * (HASH_SIZE - len(data))
    return content_hash(data)


def hex40(digest):
    return bytes(digest).hex().upper()


def is_hex40(text):
    return len(text) == 40 and all(c in "0123456789ABCDEF" for c in text)
