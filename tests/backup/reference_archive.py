#!/usr/bin/python3
"""An independent reader and writer of the backup archive and its payload, written from the
format description alone, so the C++ code is checked against a second implementation.

  reference_archive.py key PASSPHRASE SALT_HEX                 -> prints the key in hex
  reference_archive.py encrypt PAYLOAD ARCHIVE PASSPHRASE [--version 1|2] [--block-size N]
                                                              [--salt HEX]
  reference_archive.py decrypt ARCHIVE OUTPUT PASSPHRASE       -> prints the block count
  reference_archive.py pack PAYLOAD NAME=FILE...              (manifest.json from a file too)
  reference_archive.py unpack PAYLOAD FOLDER                   -> prints the entry names as JSON
A refusal exits 1 with its reason on stderr.
"""
import json
import os
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HEADER = {1: b"TKMBAK\x01\x00", 2: b"TKMBAK\x02\x00"}
TRAILER = b"TKMEOF\x02\x00"
PAYLOAD_TAG = b"TKMPAY\x01\x00"


class Refused(Exception):
    pass


def derive_key(passphrase, salt):
    return hash_secret_raw(passphrase.encode("utf-8"), salt, time_cost=2, memory_cost=19456,
                           parallelism=1, hash_len=32, type=Type.ID, version=19)


def block_aad(header8, salt, index):
    return header8 + salt + struct.pack("<Q", index)


def encrypt(payload, key, salt, version=2, block_size=1048576):
    header8 = HEADER[version]
    out = bytearray(header8 + salt + struct.pack("<I", block_size))
    gcm = AESGCM(key)
    blocks = 0
    for start in range(0, len(payload), block_size):
        nonce = os.urandom(12)
        sealed = gcm.encrypt(nonce, payload[start:start + block_size],
                             block_aad(header8, salt, blocks))
        out += nonce + struct.pack("<I", len(sealed)) + sealed
        blocks += 1
    if version == 2:
        out += TRAILER + struct.pack("<QQ", blocks, len(payload))
    return bytes(out)


def decrypt(archive, key):
    if len(archive) < 28:
        raise Refused("short file")
    header8 = archive[:8]
    if header8 == HEADER[2]:
        if len(archive) < 52:
            raise Refused("no room for a trailer")
        trailer = archive[-24:]
        if trailer[:8] != TRAILER:
            raise Refused("no end marker")
        count, size = struct.unpack("<QQ", trailer[8:])
    elif header8 == HEADER[1]:
        count = size = None
    else:
        raise Refused("bad magic")
    salt = archive[8:24]
    (block_size,) = struct.unpack("<I", archive[24:28])
    if block_size == 0 or block_size > 64 * 1024 * 1024:
        raise Refused("bad block size")
    gcm = AESGCM(key)
    pos, index, plain = 28, 0, bytearray()
    while count is None or index < count:
        if len(archive) - pos < 12:
            if count is None and index > 0:
                break
            raise Refused("truncated")
        nonce = archive[pos:pos + 12]
        if len(archive) - pos < 16:
            raise Refused("truncated length")
        (length,) = struct.unpack("<I", archive[pos + 12:pos + 16])
        if length < 16 or length > block_size + 16:
            raise Refused("bad block length")
        sealed = archive[pos + 16:pos + 16 + length]
        if len(sealed) != length:
            raise Refused("truncated block")
        plain += gcm.decrypt(nonce, sealed, block_aad(header8, salt, index))
        pos += 16 + length
        index += 1
    if count is not None and len(plain) != size:
        raise Refused("size mismatch")
    return bytes(plain), index


def pack(entries):
    out = bytearray(PAYLOAD_TAG + struct.pack("<I", len(entries)))
    for name, content in entries:
        raw = name.encode("utf-8")
        out += struct.pack("<I", len(raw)) + raw + struct.pack("<Q", len(content)) + content
    return bytes(out)


def unpack(payload):
    if len(payload) < 12 or payload[:8] != PAYLOAD_TAG:
        raise Refused("not a payload")
    (count,) = struct.unpack("<I", payload[8:12])
    pos, entries = 12, []
    for _ in range(count):
        (n,) = struct.unpack("<I", payload[pos:pos + 4])
        if n == 0 or n > 4096:
            raise Refused("bad name length")
        name = payload[pos + 4:pos + 4 + n].decode("utf-8")
        (size,) = struct.unpack("<Q", payload[pos + 4 + n:pos + 12 + n])
        if size > 268435456:
            raise Refused("entry too large")
        content = payload[pos + 12 + n:pos + 12 + n + size]
        if len(content) != size:
            raise Refused("truncated entry")
        entries.append((name, content))
        pos += 12 + n + size
    return entries


def option(args, name, default):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return default


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "key":
        print(derive_key(args[0], bytes.fromhex(args[1])).hex())
    elif command == "encrypt":
        version = int(option(args, "--version", "2"))
        block_size = int(option(args, "--block-size", "1048576"))
        salt = bytes.fromhex(option(args, "--salt", os.urandom(16).hex()))
        with open(args[0], "rb") as f:
            payload = f.read()
        with open(args[1], "wb") as f:
            f.write(encrypt(payload, derive_key(args[2], salt), salt, version, block_size))
    elif command == "decrypt":
        with open(args[0], "rb") as f:
            archive = f.read()
        plain, blocks = decrypt(archive, derive_key(args[2], archive[8:24]))
        with open(args[1], "wb") as f:
            f.write(plain)
        print(blocks)
    elif command == "pack":
        entries = []
        for spec in args[1:]:
            name, path = spec.split("=", 1)
            with open(path, "rb") as f:
                entries.append((name, f.read()))
        with open(args[0], "wb") as f:
            f.write(pack(entries))
    elif command == "unpack":
        with open(args[0], "rb") as f:
            entries = unpack(f.read())
        os.makedirs(args[1], exist_ok=True)
        for i, (name, content) in enumerate(entries):
            with open(os.path.join(args[1], str(i)), "wb") as f:
                f.write(content)
        print(json.dumps([name for name, _ in entries], ensure_ascii=False))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Refused as refusal:
        print(refusal, file=sys.stderr)
        sys.exit(1)
    except Exception as failure:  # authentication and the like
        print(type(failure).__name__ + ": " + str(failure), file=sys.stderr)
        sys.exit(1)
