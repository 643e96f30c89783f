#!/usr/bin/env python3
"""Deterministic test data for the quarn tool benchmarks.

  gen_trees.py single OLD_DIR NEW_DIR [--mb 50] [--seed 1] [--reloc SHARE]
      OLD_DIR/app.bin: an executable-like file (the machine's shared libraries, end to
      end); NEW_DIR/app.bin: its next build: scattered insertions, deletions and
      overwrites, and with --reloc a share of regions where every call displacement
      moved, as relinking does.

  gen_trees.py build OLD_DIR NEW_DIR [--mb 1024] [--seed 1]
      Two builds of a game-like tree of about MB MiB: programs and libraries, packed
      assets (incompressible), text. The second build keeps most files, renames or
      moves some, deletes some, adds some, rebuilds the programs (scattered edits),
      patches the middle of a few packs and appends to one.
"""
import argparse
import os
import random
import sys


def library_bytes(n, rng):
    """n bytes of real machine code: shared libraries from /usr/lib, end to end."""
    libs = []
    for root, _, files in os.walk("/usr/lib"):
        for f in sorted(files):
            p = os.path.join(root, f)
            if ".so" in f and os.path.isfile(p) and not os.path.islink(p):
                try:
                    if os.path.getsize(p) > 64 * 1024:
                        libs.append(p)
                except OSError:
                    pass
    libs.sort()
    rng.shuffle(libs)
    out = bytearray()
    for p in libs:
        if len(out) >= n:
            break
        try:
            with open(p, "rb") as fh:
                out += fh.read(n - len(out))
        except OSError:
            pass
    while len(out) < n:  # a machine with few libraries: repeat what there is
        out += out[: n - len(out)] if out else rng.randbytes(n)
    return bytes(out[:n])


def rebuild(data, rng, edit_every=96 * 1024, reloc_share=0.1):
    """The next build of a program: scattered edits and relocated regions."""
    out = bytearray()
    pos = 0
    n = len(data)
    while pos < n:
        run = min(n - pos, rng.randint(edit_every // 2, edit_every * 3 // 2))
        chunk = bytearray(data[pos:pos + run])
        if rng.random() < reloc_share and len(chunk) > 64:
            # Relinking: a 32-bit displacement every ~100 bytes moves by a small amount.
            i = rng.randint(0, 100)
            while i + 4 <= len(chunk):
                v = int.from_bytes(chunk[i:i + 4], "little")
                chunk[i:i + 4] = ((v + rng.choice((16, 32, -16, 48))) & 0xFFFFFFFF).to_bytes(4, "little")
                i += rng.randint(60, 140)
        out += chunk
        pos += run
        if pos >= n:
            break
        kind = rng.random()
        if kind < 0.4:  # insertion
            out += rng.randbytes(rng.randint(1, 64))
        elif kind < 0.8:  # overwrite
            k = rng.randint(1, 16)
            out += rng.randbytes(k)
            pos += k
        else:  # deletion
            pos += rng.randint(1, 32)
    return bytes(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


def text(n, rng):
    words = [b"engine", b"texture", b"shader", b"player", b"world", b"config", b"=", b"1", b"true", b"\n"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])


def single(args):
    rng = random.Random(args.seed)
    old = library_bytes(args.mb << 20, rng)
    write(os.path.join(args.old, "app.bin"), old)
    write(os.path.join(args.new, "app.bin"), rebuild(old, random.Random(args.seed + 1), reloc_share=args.reloc))


def build(args):
    rng = random.Random(args.seed)
    total = args.mb << 20
    files = {}  # path -> (kind, size)
    budget = total
    # Programs and libraries: ~15%.
    for i in range(max(2, args.mb // 100)):
        files[f"bin/lib{i:02d}.so"] = ("code", min(budget, rng.randint(2, 24) << 20) // 4)
    files["bin/game"] = ("code", max(1 << 20, total // 20))
    # Packs: ~70%, in a few big files.
    npacks = max(3, args.mb // 128)
    for i in range(npacks):
        files[f"assets/pack{i:02d}.pak"] = ("random", int(total * 0.7 / npacks))
    # Many small assets and text files: the rest.
    used = sum(s for _, s in files.values())
    i = 0
    while used < total:
        size = rng.choice((rng.randint(1, 64) << 10, rng.randint(64, 1024) << 10))
        kind = "text" if i % 4 == 0 else "random"
        d = f"assets/small/{i % 23:02d}"
        files[f"{d}/item{i:05d}.{'txt' if kind == 'text' else 'dat'}"] = (kind, size)
        used += size
        i += 1

    code = library_bytes(max(s for k, s in files.values() if k == "code"), random.Random(args.seed + 1))
    old_content = {}
    for path, (kind, size) in sorted(files.items()):
        if kind == "code":
            off = rng.randint(0, max(0, len(code) - size))
            data = code[off:off + size]
        elif kind == "text":
            data = text(size, rng)
        else:
            data = rng.randbytes(size)
        write(os.path.join(args.old, path), data)
        old_content[path] = kind

    paths = sorted(files)
    rng2 = random.Random(args.seed + 2)
    for path in paths:
        kind = old_content[path]
        src = os.path.join(args.old, path)
        r = rng2.random()
        if kind == "code":
            with open(src, "rb") as fh:
                write(os.path.join(args.new, path), rebuild(fh.read(), rng2))
        elif path.endswith(".pak"):
            with open(src, "rb") as fh:
                data = fh.read()
            if r < 0.5:
                # A patched pack: a few stretches rewritten in place.
                b = bytearray(data)
                for _ in range(5):
                    at = rng2.randrange(len(b))
                    k = rng2.randint(1 << 10, 1 << 20)
                    b[at:at + k] = rng2.randbytes(len(b[at:at + k]))
                data = bytes(b)
            elif r < 0.7:
                data = data + rng2.randbytes(8 << 20)  # content appended
            write(os.path.join(args.new, path), data)
        elif r < 0.80:
            os.makedirs(os.path.dirname(os.path.join(args.new, path)), exist_ok=True)
            os.link(src, os.path.join(args.new, path))  # unchanged
        elif r < 0.85:
            d, f = os.path.split(path)
            dst = os.path.join(args.new, "assets/moved", os.path.basename(d), f)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.link(src, dst)  # moved
        elif r < 0.90:
            pass  # deleted
        else:
            with open(src, "rb") as fh:
                data = bytearray(fh.read())
            at = rng2.randrange(max(1, len(data)))
            data[at:at + 100] = rng2.randbytes(len(data[at:at + 100]))
            write(os.path.join(args.new, path), bytes(data))  # small change
    # New content.
    for i in range(max(5, args.mb // 20)):
        write(os.path.join(args.new, f"assets/new/n{i:04d}.dat"), rng2.randbytes(rng2.randint(1, 512) << 10))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("single", "build"))
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--mb", type=int, default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--reloc", type=float, default=0.0)
    args = ap.parse_args()
    if args.mb is None:
        args.mb = 50 if args.what == "single" else 1024
    for d in (args.old, args.new):
        if os.path.exists(d) and os.listdir(d):
            sys.exit(f"{d} is not empty")
    (single if args.what == "single" else build)(args)


if __name__ == "__main__":
    main()
