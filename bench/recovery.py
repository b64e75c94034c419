#!/usr/bin/env python3
"""Recovery bench: how much of a damaged archive kuv -FF gets back.

    bench/recovery.py BUILD_DIR [--large] [--tree DIR] [--keep DIR]

Archives of one set of files are made by kuv (to a file and to a pipe),
Python's zipfile (seekable and streamed), 7-Zip and bsdtar (to a file and to
a pipe), then damaged in several ways (cut at 30, 60 and 90 per cent, cut
inside a local header, the central directory cut away, four bytes flipped in
the middle of the data, a local header's name length or signature garbled,
garbage put between two entries).  Each damaged copy is repaired with
kuv -FF, and the result is:

  kuv     entries of the repaired archive whose data are the file's, whole
  part    entries kept cut short (their bytes a true prefix of the file's)
  walk    entries a plain local-header walk gets back whole: from the start,
          header after header by the recorded sizes (or, for streamed
          entries, by inflating to the end of the stream and reading the
          descriptor), stopping at the first thing that is not a local
          header
  exit    kuv's exit codes seen (0: nothing lost; 3: data lost, said)

Every repaired archive must pass `vurt -t`, `python3 -m zipfile -t` and
`7z t`, an entry kuv keeps must hold the file's bytes (or a prefix of them
when it was cut short), and kuv must exit 0 only when every entry came back
whole; a breach is printed and makes the exit status 1.

The small set (the default) is a dozen generated files and runs in seconds;
make check runs it through tests/cli/test_recovery_bench.py.  --large takes
the files of --tree DIR (default: the benchmark corpus tree bench/out/corpus
/tree when it exists, else /usr/share/doc) up to 400 files.
"""
import argparse
import io
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

SEVEN = shutil.which("7z")
BSDTAR = shutil.which("bsdtar")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
for variable in ("KUV", "KUVOPT"):
    ENV.pop(variable, None)


# ---------------------------------------------------------------- the files

def words(rng, count):
    vocabulary = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randint(2, 9)))
                  for _ in range(400)]
    return b" ".join(rng.choice(vocabulary) for _ in range(count)) + b"\n"


def small_set(root):
    """A dozen files of every kind the repair meets: text, incompressible
    bytes, empty, tiny, bytes that hold signatures, a stored archive."""
    rng = random.Random(12)
    files = {
        "docs/readme.txt": words(rng, 3000),
        "docs/notes.txt": words(rng, 800),
        "data/random.bin": bytes(rng.getrandbits(8) for _ in range(60000)),
        "data/empty": b"",
        "data/one": b"1",
        "data/zeros.bin": bytes(20000),
        "data/signatures.bin": b"PK\x03\x04PK\x07\x08PK\x01\x02" * 200 + words(rng, 200),
        "src/main.c": b"int main(void) { return 0; }\n" * 150,
        "src/util.c": words(rng, 1500),
        "src/deep/more.txt": words(rng, 2500),
    }
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_STORED) as z:
        z.writestr("inner/a.txt", words(rng, 300))
        z.writestr("inner/b.bin", bytes(rng.getrandbits(8) for _ in range(3000)))
    files["data/inner.zip"] = inner.getvalue()
    write_files(root, files)
    return files


def large_set(root, tree, limit=400):
    files = {}
    for path in sorted(pathlib.Path(tree).rglob("*")):
        if len(files) >= limit:
            break
        if path.is_file() and not path.is_symlink():
            try:
                data = path.read_bytes()
            except OSError:
                continue
            if len(data) <= 8 << 20:
                files["t/" + str(path.relative_to(tree))] = data
    write_files(root, files)
    return files


def write_files(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


# ---------------------------------------------------------------- the makers

class Unseekable(io.RawIOBase):
    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def make_archive(maker, build, src, names, out):
    top = sorted({n.split("/")[0] for n in names})
    if maker == "kuv":
        run([build / "kuv", "-qr", out, *top], src)
    elif maker == "kuv-pipe":
        data = run([build / "kuv", "-qr", "-", *top], src).stdout
        out.write_bytes(data)
    elif maker.startswith("python"):
        target = Unseekable() if maker == "python-stream" else open(out, "wb")
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
            for name in names:
                # Incompressible data stored, the rest deflated.
                method = zipfile.ZIP_STORED if name.endswith((".bin", ".zip")) else None
                z.write(src / name, name, compress_type=method)
        if maker == "python-stream":
            out.write_bytes(bytes(target.data))
        else:
            target.close()
    elif maker == "7z":
        run([SEVEN, "a", "-tzip", "-bd", "-y", out, *top], src)
    elif maker == "bsdtar":
        run([BSDTAR, "--format", "zip", "-cf", out, *top], src)
    elif maker == "bsdtar-pipe":
        out.write_bytes(run([BSDTAR, "--format", "zip", "-cf", "-", *top], src).stdout)
    return out.read_bytes()


def makers():
    m = ["kuv", "kuv-pipe", "python", "python-stream"]
    if SEVEN:
        m.append("7z")
    if BSDTAR:
        m += ["bsdtar", "bsdtar-pipe"]
    return m


def run(args, cwd, check=True):
    p = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, env=ENV)
    if check and p.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({p.returncode}): {p.stderr.decode()[:500]}")
    return p


# ---------------------------------------------------------------- damage

def local_headers(data):
    """Offsets of the local headers the central directory names."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return sorted(i.header_offset for i in z.infolist())


def central_start(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return z.start_dir


def middle_header(data):
    offsets = local_headers(data)
    return offsets[len(offsets) // 2]


def flip(data, at, count=4):
    out = bytearray(data)
    for i in range(at, min(at + count, len(out))):
        out[i] ^= 0x5A
    return bytes(out)


def damage(kind, data):
    if kind.endswith("%"):
        return data[:len(data) * int(kind[4:6]) // 100]
    if kind == "cut in header":
        return data[:middle_header(data) + 12]
    if kind == "directory lost":
        return data[:central_start(data)]
    if kind == "flip in data":
        return flip(data, central_start(data) // 2)
    if kind == "header garbled":
        at = middle_header(data)
        return flip(data, at + 26, 2)  # its name length
    if kind == "signature garbled":
        return flip(data, middle_header(data) + 2, 2)  # "PK" stays, 03 04 does not
    if kind == "garbage between":
        at = middle_header(data)
        rng = random.Random(at)
        junk = bytes(rng.getrandbits(8) for _ in range(300)) + b"PK\x03"
        return data[:at] + junk + data[at:]
    raise ValueError(kind)


DAMAGE = ["cut 30%", "cut 60%", "cut 90%", "cut in header", "directory lost", "flip in data",
          "header garbled", "signature garbled", "garbage between"]


# ---------------------------------------------------------------- counting

def original_of(files, name):
    """The file an entry holds: by its name, or by the name folded to lower
    case (how kuv stores names with upper-case letters)."""
    if name in files:
        return files[name]
    folded = {k.lower(): v for k, v in files.items()}
    return folded.get(name.lower())


def plain_walk(data, files):
    """Entries a walk from the start, header by header, gets back whole."""
    good, pos = 0, 0
    while data[pos:pos + 4] == b"PK\x03\x04" and pos + 30 <= len(data):
        (flags, method, crc, csize, usize, nlen, elen) = struct.unpack(
            "<2xHH4xIIIHH", data[pos + 4:pos + 30])
        name = data[pos + 30:pos + 30 + nlen].decode("utf-8", "replace")
        start = pos + 30 + nlen + elen
        streamed = flags & 8 and csize in (0, 0xFFFFFFFF)
        if streamed and method == 0:
            # Stored data of unknown length: up to the first signed
            # descriptor that records the distance.
            end = start
            while True:
                end = data.find(b"PK\x07\x08", end)
                if end < 0 or (len(data) >= end + 12 and
                               struct.unpack("<I", data[end + 8:end + 12])[0] == end - start):
                    break
                end += 1
            if end < 0:
                break
            content = data[start:end]
            crc = struct.unpack("<I", data[end + 4:end + 8])[0]
            nxt = end + 16
        elif streamed:
            if method != 8:
                break  # a plain walk cannot tell where such data end
            d = zlib.decompressobj(-15)
            try:
                content = d.decompress(data[start:])
            except zlib.error:
                break
            if not d.eof:
                break
            end = len(data) - len(d.unused_data)
            tail = data[end:end + 24]
            if tail[:4] == b"PK\x07\x08":
                tail = tail[4:]
            crc = struct.unpack("<I", tail[:4])[0] if len(tail) >= 4 else -1
            nxt = end + (16 if data[end:end + 4] == b"PK\x07\x08" else 12)
            if csize == 0xFFFFFFFF:
                nxt += 8
        else:
            end = start + csize
            if end > len(data):
                break
            raw = data[start:end]
            try:
                content = raw if method == 0 else zlib.decompress(raw, -15)
            except zlib.error:
                content = None
            nxt = end + (16 if flags & 8 else 0)
        if content is not None and zlib.crc32(content) == crc and original_of(files, name) == content:
            good += 1
        pos = nxt
    return good


def count_repaired(path, files):
    """(whole entries, true prefixes, problems) of the repaired archive."""
    whole, part, problems = 0, 0, []
    if not path.exists():
        return 0, 0, []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            if info.is_dir():
                continue
            content = z.read(info)
            original = original_of(files, info.filename)
            if original == content:
                whole += 1
            elif original is not None and original.startswith(content) and content:
                part += 1
            else:
                problems.append(f"{info.filename}: bytes that are not the file's")
    return whole, part, problems


def checks(build, path):
    problems = []
    tools = [("vurt -t", [build / "vurt", "-tq", path]),
             ("zipfile -t", [PYTHON, "-m", "zipfile", "-t", path])]
    if SEVEN:
        tools.append(("7z t", [SEVEN, "t", path]))
    for label, args in tools:
        p = run(args, path.parent, check=False)
        if p.returncode != 0:
            problems.append(f"{label} failed ({p.returncode})")
    return problems


# ---------------------------------------------------------------- the run

def bench(build, files, src, work):
    """Runs every maker and damage; returns the rows and the problems."""
    names = sorted(files)
    rows, problems = [], []
    for maker in makers():
        archive = make_archive(maker, build, src, names, work / f"{maker}.zip")
        for kind in DAMAGE:
            damaged = damage(kind, archive)
            path = work / "repaired.zip"
            path.write_bytes(damaged)
            p = run([build / "kuv", "-FF", path], work, check=False)
            whole, part, found = count_repaired(path, files)
            walk = plain_walk(damaged, files)
            label = f"{maker} / {kind}"
            found += [f"kuv -FF exited {p.returncode}"] if p.returncode not in (0, 3) else []
            if p.returncode in (0, 3):
                found += checks(build, path)
            if p.returncode == 0 and whole != len(files):
                found.append(f"exit 0 with {len(files) - whole} entries not back whole")
            problems += [f"{label}: {f}" for f in found]
            rows.append((maker, kind, whole, part, walk, p.returncode))
    return rows, problems


def report(rows, total):
    print(f"{len(rows)} damaged archives of {total} files each\n")
    print(f"{'damage':<18}{'kuv':>7}{'part':>6}{'walk':>7}  exit codes")
    for kind in DAMAGE:
        mine = [r for r in rows if r[1] == kind]
        codes = ",".join(str(c) for c in sorted({r[5] for r in mine}))
        print(f"{kind:<18}{sum(r[2] for r in mine):>7}{sum(r[3] for r in mine):>6}"
              f"{sum(r[4] for r in mine):>7}  {codes}")
    print(f"{'all':<18}{sum(r[2] for r in rows):>7}{sum(r[3] for r in rows):>6}"
          f"{sum(r[4] for r in rows):>7}")
    print(f"\n{'maker / damage':<36}{'kuv':>5}{'part':>6}{'walk':>6}{'exit':>6}")
    for maker, kind, whole, part, walk, code in rows:
        print(f"{maker + ' / ' + kind:<36}{whole:>5}{part:>6}{walk:>6}{code:>6}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", type=pathlib.Path)
    ap.add_argument("--large", action="store_true")
    ap.add_argument("--tree", type=pathlib.Path)
    ap.add_argument("--keep", type=pathlib.Path, help="work here and keep the files")
    args = ap.parse_args(argv)
    build = args.build.resolve()
    work = args.keep.resolve() if args.keep else pathlib.Path(tempfile.mkdtemp(prefix="recov"))
    try:
        src = work / "src"
        src.mkdir(parents=True, exist_ok=True)
        if args.large:
            root = pathlib.Path(__file__).resolve().parents[1]
            tree = args.tree or next((t for t in (root / "bench/out/corpus/tree",
                                                  pathlib.Path("/usr/share/doc")) if t.is_dir()))
            files = large_set(src, tree)
        else:
            files = small_set(src)
        rows, problems = bench(build, files, src, work)
        report(rows, len(files))
        for p in problems:
            print("PROBLEM:", p)
        return 1 if problems else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
