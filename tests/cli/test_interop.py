"""Interoperability: archives made by the archiver in each of its modes pass
the tests of vurt, Python's zipfile, 7-Zip and bsdtar, and give back their
input byte for byte; archives made by Python's zipfile and by 7-Zip are read,
updated and tested by the archiver and by vurt."""
import io
import os
import random
import shutil
import subprocess
import time
import zipfile

import pytest

from conftest import BIN_DIR, Unseekable, clean_env, other_readers_accept, required_tool, run_prog



def make_tree(root):
    """Files that exercise the compressor: text, noise, an empty file, and a
    mixed file larger than the deflate window.  Returns {name: bytes or None
    for a directory} in archive form."""
    rng = random.Random(1234)
    words = [bytes(rng.choice(b"abcdefghij ") for _ in range(rng.randint(2, 9)))
             for _ in range(300)]
    text = b"\n".join(b" ".join(rng.choice(words) for _ in range(12)) for _ in range(3000)) + b"\n"
    noise = bytes(rng.getrandbits(8) for _ in range(70_000))
    mixed = b"".join(text[i * 997:(i + 1) * 997] + noise[i * 101:(i + 1) * 101]
                     for i in range(200)) + b"\0" * 40_000
    files = {
        "tree/": None,
        "tree/text.txt": text,
        "tree/noise.bin": noise,
        "tree/empty": b"",
        "tree/sub/": None,
        "tree/sub/mixed.bin": mixed,
        "tree/sub/deep/": None,
        "tree/sub/deep/one.txt": b"x",
    }
    for name, data in files.items():
        path = root / name
        if data is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.write_bytes(data)
    return files


@pytest.fixture
def tree(work):
    return make_tree(work)


def run(cmd, cwd):
    return subprocess.run([str(c) for c in cmd], cwd=cwd, capture_output=True,
                          env=clean_env(), timeout=120)


def check_readers(work, archive, expected):
    """Every reader accepts the archive, and every entry holds exactly the
    expected data.  `expected` maps entry names to bytes (None: directory)."""
    name = str(archive.relative_to(work)) if archive.is_absolute() else str(archive)

    r = run_prog(BIN_DIR / "vurt", ["-t", name], work)
    assert r.code == 0, r
    assert r.stdout.splitlines()[-1] == f"No errors detected in {name}."

    other_readers_accept(work / name, expected)

    # Extracted by vurt and by 7-Zip (an inflater of its own), byte for byte.
    out = work / ("out-" + name.replace("/", "_"))
    extractors = [[BIN_DIR / "vurt", "-q", "-d", out, name],
                  [required_tool("7z"), "x", "-y", f"-o{out}", name]]
    for command in extractors:
        shutil.rmtree(out, ignore_errors=True)
        p = run(command, work)
        assert p.returncode == 0, p
        for entry, data in expected.items():
            if data is None:
                assert (out / entry).is_dir(), entry
            else:
                assert (out / entry).read_bytes() == data, (command[0], entry)
    shutil.rmtree(out)


def without_dirs(files):
    return {k: v for k, v in files.items() if v is not None}


@pytest.mark.parametrize("level", [str(n) for n in range(10)])
def test_every_level(kuv, tree, work, level):
    r = kuv("-r" + level, "a.kuv", "tree")
    assert r.code == 0, r
    check_readers(work, work / "a.kuv", tree)
    with zipfile.ZipFile(work / "a.kuv") as z:
        methods = {i.compress_type for i in z.infolist() if not i.is_dir() and i.file_size}
    if level == "0":
        assert methods == {zipfile.ZIP_STORED}
    else:
        assert zipfile.ZIP_DEFLATED in methods


def test_without_directory_entries_and_junked_paths(kuv, tree, work):
    assert kuv("-rD", "a.kuv", "tree").code == 0
    check_readers(work, work / "a.kuv", without_dirs(tree))
    assert kuv("-j", "b.kuv", "tree/text.txt", "tree/sub/mixed.bin").code == 0
    check_readers(work, work / "b.kuv",
                  {"text.txt": tree["tree/text.txt"], "mixed.bin": tree["tree/sub/mixed.bin"]})


def test_comments(kuv, tree, work):
    r = kuv("-z", "a.kuv", "tree/text.txt", "tree/empty", input=b"line one\nline two\n.\n")
    assert r.code == 0, r
    r = kuv("-c", "a.kuv", "tree/text.txt", "tree/sub/deep/one.txt", input=b"first\nsecond\n")
    assert r.code == 0, r
    files = {k: tree[k] for k in ("tree/text.txt", "tree/empty", "tree/sub/deep/one.txt")}
    check_readers(work, work / "a.kuv", files)
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.comment == b"line one\r\nline two"
        assert z.getinfo("tree/text.txt").comment == b"first"
        assert z.getinfo("tree/sub/deep/one.txt").comment == b"second"
    listing = run_prog(BIN_DIR / "vurt", ["-l", "a.kuv"], work).stdout.split("\n")
    assert listing[1:3] == ["line one\r", "line two"]


def test_dos_names_no_extra_fields_and_move(kuv, tree, work):
    assert kuv("-k", "k.kuv", "tree/text.txt", "tree/sub/mixed.bin").code == 0
    check_readers(work, work / "k.kuv", {"TREE/TEXT.TXT": tree["tree/text.txt"],
                                         "TREE/SUB/MIXED.BIN": tree["tree/sub/mixed.bin"]})
    assert kuv("-Xm", "x.kuv", "tree/noise.bin", "tree/empty").code == 0
    assert not (work / "tree/noise.bin").exists() and not (work / "tree/empty").exists()
    with zipfile.ZipFile(work / "x.kuv") as z:
        assert all(i.extra == b"" for i in z.infolist())
    check_readers(work, work / "x.kuv", {"tree/noise.bin": tree["tree/noise.bin"],
                                         "tree/empty": b""})


STUB = b"MZ" + bytes(range(256)) * 3 + b"stub end"


def test_preamble(kuv, tree, work):
    files = without_dirs(tree)
    assert kuv("-rD", "a.kuv", "tree").code == 0
    (work / "sfx.kuv").write_bytes(STUB + (work / "a.kuv").read_bytes())
    # Offsets that ignore the preamble: the readers that search still cope.
    r = run_prog(BIN_DIR / "vurt", ["-tq", "sfx.kuv"], work)
    assert r.code == 0, r
    with zipfile.ZipFile(work / "sfx.kuv") as z:
        assert z.testzip() is None
    # -A makes the offsets count from the start of the file.
    r = kuv("-A", "sfx.kuv")
    assert r.code == 0, r
    assert (work / "sfx.kuv").read_bytes().startswith(STUB)
    check_readers(work, work / "sfx.kuv", files)
    # Updating keeps the preamble.
    (work / "tree/new.txt").write_bytes(b"added later\n")
    assert kuv("sfx.kuv", "tree/new.txt").code == 0
    assert (work / "sfx.kuv").read_bytes().startswith(STUB)
    files["tree/new.txt"] = b"added later\n"
    check_readers(work, work / "sfx.kuv", files)
    # -J drops it.
    assert kuv("-J", "sfx.kuv").code == 0
    assert (work / "sfx.kuv").read_bytes()[:4] == b"PK\x03\x04"
    check_readers(work, work / "sfx.kuv", files)


def test_line_end_conversion(kuv, work):
    lf = b"".join(b"line %d of some text\n" % i for i in range(4000))
    crlf = lf.replace(b"\n", b"\r\n")
    (work / "lf.txt").write_bytes(lf)
    (work / "crlf.txt").write_bytes(crlf)
    assert kuv("-l", "a.kuv", "lf.txt").code == 0
    assert kuv("-ll", "b.kuv", "crlf.txt").code == 0
    check_readers(work, work / "a.kuv", {"lf.txt": crlf})
    check_readers(work, work / "b.kuv", {"crlf.txt": lf})


def test_data_descriptors_from_pipes(kuv, tree, work):
    # The archive goes to a pipe: sizes and CRC follow each entry's data.
    r = kuv("-", "tree/text.txt", "tree/noise.bin", "tree/empty", "tree/sub/mixed.bin")
    assert r.code == 0, r
    (work / "p.kuv").write_bytes(r.out)
    files = {k: tree[k] for k in ("tree/text.txt", "tree/noise.bin", "tree/empty",
                                  "tree/sub/mixed.bin")}
    check_readers(work, work / "p.kuv", files)
    with zipfile.ZipFile(work / "p.kuv") as z:
        assert all(i.flag_bits & 0x08 for i in z.infolist())
    # Standard input as the data of the one entry "-".
    data = tree["tree/sub/mixed.bin"]
    r = kuv(input=data)
    assert r.code == 0, r
    (work / "s.kuv").write_bytes(r.out)
    check_readers(work, work / "s.kuv", {"-": data})
    # Standard input into an archive file.
    r = kuv("f.kuv", "-", input=data)
    assert r.code == 0, r
    check_readers(work, work / "f.kuv", {"-": data})


def test_append_in_place(kuv, tree, work):
    assert kuv("a.kuv", "tree/text.txt").code == 0
    before = (work / "a.kuv").read_bytes()
    with zipfile.ZipFile(work / "a.kuv") as z:
        entries_end = z.start_dir
    r = kuv("-g", "a.kuv", "tree/noise.bin", "tree/sub/mixed.bin")
    assert r.code == 0, r
    after = (work / "a.kuv").read_bytes()
    assert after[:entries_end] == before[:entries_end]
    check_readers(work, work / "a.kuv",
                  {k: tree[k] for k in ("tree/text.txt", "tree/noise.bin", "tree/sub/mixed.bin")})


def test_repairs(kuv, tree, work):
    files = without_dirs(tree)
    assert kuv("-rD", "a.kuv", "tree").code == 0
    good = (work / "a.kuv").read_bytes()
    # -F on a sound archive rewrites it from its local headers.
    r = kuv("-F", "a.kuv")
    assert r.code == 0, r
    check_readers(work, work / "a.kuv", files)
    # -FF on an archive whose central directory is lost.
    with zipfile.ZipFile(io.BytesIO(good)) as z:
        start = z.start_dir
    (work / "b.kuv").write_bytes(good[:start])
    r = kuv("-FF", "b.kuv")
    assert r.code == 0, r
    assert "b.kuv has been truncated." in r.stdout
    check_readers(work, work / "b.kuv", files)
    # -F and -FF on an archive with data descriptors.
    r = kuv("-", "tree/text.txt", "tree/sub/mixed.bin")
    for option in ("-F", "-FF"):
        (work / "d.kuv").write_bytes(r.out)
        fixed = kuv(option, "d.kuv")
        assert fixed.code == 0, fixed
        check_readers(work, work / "d.kuv",
                      {k: tree[k] for k in ("tree/text.txt", "tree/sub/mixed.bin")})


def python_archive(path, files, method):
    with zipfile.ZipFile(path, "w", compression=method) as z:
        for name, data in files.items():
            if data is None:
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)


def read_all(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: (None if i.is_dir() else z.read(i)) for i in z.infolist()}


@pytest.mark.parametrize("maker", ["stored", "deflated", "7z"])
def test_foreign_archives(kuv, tree, work, maker):
    """Read, update (add a file), delete an entry and test, each with -T."""
    if maker == "7z":
        p = run([required_tool("7z"), "a", "-tzip", "foreign.zip", "tree"], work)
        assert p.returncode == 0, p
    else:
        method = zipfile.ZIP_STORED if maker == "stored" else zipfile.ZIP_DEFLATED
        python_archive(work / "foreign.zip", tree, method)
    files = read_all(work / "foreign.zip")
    assert {k: v for k, v in files.items() if v is not None} == without_dirs(tree)

    (work / "added.txt").write_bytes(b"a file added by the archiver\n" * 40)
    r = kuv("-T", "foreign.zip", "added.txt", env={"PATH": "/usr/bin:/bin"})
    assert r.code == 0, r
    assert r.stdout.splitlines()[-1] == "test of foreign.zip OK"
    files["added.txt"] = (work / "added.txt").read_bytes()
    check_readers(work, work / "foreign.zip", files)

    r = kuv("-dT", "foreign.zip", "tree/sub/mixed.bin", env={"PATH": "/usr/bin:/bin"})
    assert r.code == 0, r
    assert "deleting: tree/sub/mixed.bin" in r.stdout.splitlines()
    del files["tree/sub/mixed.bin"]
    check_readers(work, work / "foreign.zip", files)

    # Freshening a changed file replaces its entry.  The new time is well
    # ahead, beyond the 2-second steps and time zones of MS-DOS times.
    (work / "tree/text.txt").write_bytes(b"changed\n")
    later = time.time() + 3 * 86400
    os.utime(work / "tree/text.txt", (later, later))
    r = kuv("-fT", "foreign.zip", env={"PATH": "/usr/bin:/bin"})
    assert r.code == 0, r
    files["tree/text.txt"] = b"changed\n"
    check_readers(work, work / "foreign.zip", files)


def test_foreign_archive_with_descriptors(kuv, tree, work):
    """Python writes data descriptors to a stream it cannot seek."""
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name in ("tree/text.txt", "tree/noise.bin"):
            with z.open(name, "w") as f:
                f.write(tree[name])
    (work / "dd.zip").write_bytes(bytes(sink.data))
    (work / "added.txt").write_bytes(b"more\n")
    r = kuv("-T", "dd.zip", "added.txt", env={"PATH": "/usr/bin:/bin"})
    assert r.code == 0, r
    check_readers(work, work / "dd.zip", {"tree/text.txt": tree["tree/text.txt"],
                                          "tree/noise.bin": tree["tree/noise.bin"],
                                          "added.txt": b"more\n"})
