#!/usr/bin/env python3
"""Writes the two product releases bench/delta.sh compares.

  delta_tree.py OLD_PAYLOAD NEW_PAYLOAD FOLDER

Release 1.0.0 (OLD_PAYLOAD/FOLDER): six binaries of about 10 MB with structure
(records of a few kinds, addresses that count up, strings, stretches of noise)
and about 190 small text files; about 60 MB in all. Release 1.1.0
(NEW_PAYLOAD/FOLDER): the same, with a few scattered 4 KiB regions rewritten in
three binaries, ten small files edited, one added and one removed. Seeded, so
every run compares the same trees.
"""
import os
import random
import shutil
import sys

BINARIES = 6
BINARY_SIZE = 10 * 1024 * 1024
TEXT_FILES = 190


def binary(rng, size):
    words = [rng.randbytes(rng.randint(4, 12)) for _ in range(512)]
    names = [("sym_%d_%s" % (i, rng.choice(["init", "run", "free", "draw", "load"]))).encode() for i in range(2000)]
    out = bytearray()
    address = 0x400000
    while len(out) < size:
        kind = rng.random()
        if kind < 0.55:
            # An instruction-like record: an opcode from a small set and a rising address.
            out += rng.choice(words) + address.to_bytes(4, "little")
            address += rng.randint(1, 64)
        elif kind < 0.8:
            out += rng.choice(names) + b"\0"
        elif kind < 0.95:
            out += bytes(rng.randint(8, 64))
        else:
            out += rng.randbytes(rng.randint(16, 256))
    return bytes(out[:size])


def text(rng, lines):
    vocabulary = ["update", "window", "helper", "install", "folder", "release", "version", "image",
                  "signed", "package", "progress", "network", "resume", "checksum", "delta", "tree"]
    return "".join(" ".join(rng.choice(vocabulary) for _ in range(rng.randint(3, 12))) + "\n"
                   for _ in range(lines))


def main():
    old_root, new_root, folder = sys.argv[1], sys.argv[2], sys.argv[3]
    rng = random.Random(20261213)
    old = os.path.join(old_root, folder)
    for sub in ("bin", "lib", "share/doc", "share/locale", "etc"):
        os.makedirs(os.path.join(old, sub), exist_ok=True)
    for i in range(BINARIES):
        path = os.path.join(old, "bin" if i < 3 else "lib", "part%d%s" % (i, "" if i < 3 else ".so"))
        with open(path, "wb") as f:
            f.write(binary(rng, BINARY_SIZE + rng.randint(0, 65536)))
        os.chmod(path, 0o755)
    texts = []
    for i in range(TEXT_FILES):
        sub = ["share/doc", "share/locale", "etc"][i % 3]
        path = os.path.join(old, sub, "file%03d.txt" % i)
        with open(path, "w") as f:
            f.write(text(rng, rng.randint(10, 120)))
        texts.append(path)
    with open(os.path.join(old, "VERSION"), "w") as f:
        f.write("1.0.0\n")

    new = os.path.join(new_root, folder)
    shutil.copytree(old_root, new_root, dirs_exist_ok=True)
    for i in range(3):
        path = os.path.join(new, "bin" if i < 3 else "lib", "part%d" % i)
        with open(path, "r+b") as f:
            size = os.fstat(f.fileno()).st_size
            for _ in range(4):
                f.seek(rng.randrange(0, size - 4096) & ~4095)
                f.write(rng.randbytes(4096))
    # Nine text files and VERSION make the ten edited.
    for path in rng.sample(texts[:-1], 9):
        rel = os.path.relpath(path, old)
        with open(os.path.join(new, rel), "a") as f:
            f.write(text(rng, 3))
    os.remove(os.path.join(new, os.path.relpath(texts[-1], old)))
    with open(os.path.join(new, "share/doc/added.txt"), "w") as f:
        f.write(text(rng, 40))
    with open(os.path.join(new, "VERSION"), "w") as f:
        f.write("1.1.0\n")
    # A release is built later than the one before: what it rewrote carries a later time, which is
    # what rsync's quick check goes by.
    later = os.stat(old).st_mtime + 86400
    for path in ["bin/part0", "bin/part1", "bin/part2", "VERSION"] + \
            [os.path.relpath(p, old) for p in texts[:-1]]:
        target = os.path.join(new, path)
        if open(target, "rb").read() != open(os.path.join(old, path), "rb").read():
            os.utime(target, (later, later))


if __name__ == "__main__":
    main()
