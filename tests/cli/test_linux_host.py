"""The Linux host: names are paths of bytes that keep their case, nothing is
hidden, entries record the Unix mode and UTF-8 names, and the time zone is
the system's own when TZ is unset.  Every archive is read back by Python's
zipfile, 7-Zip and bsdtar, byte for byte."""
import os
import pathlib
import stat
import subprocess
import zipfile

import pytest

from conftest import required_tool

TZ_WARNING = "\tkuv warning: TZ environment variable not found, cannot use UTC times!!\n"
# With TZ unset the zone is the system's, where /etc/localtime names one.
SYSTEM_ZONE = os.access("/etc/localtime", os.R_OK)
PEER_ENV = dict(os.environ, LC_ALL="C.UTF-8")

# The tree: case twins, a Makefile, dot-files and a .git-like directory, an
# executable script, a UTF-8 name, a backslash and a colon inside names.
TREE = {
    "a.txt": b"lower case twin\n",
    "A.txt": b"UPPER CASE TWIN\n",
    "Makefile": b"all:\n\t./run.sh\n",
    ".gitignore": b"*.o\n",
    ".git/HEAD": b"ref: refs/heads/main\n",
    ".git/objects/ab/cdef": bytes(range(256)) * 4,
    "run.sh": b"#!/bin/sh\necho hi\n",
    "caf\u00e9.txt": "caf\u00e9 cr\u00e8me\n".encode(),
    "back\\slash.txt": b"one name, not a directory\n",
    "c:colon.txt": b"no drive here\n",
    "src/Main.C": b"int main(void) { return 0; }\n" * 40,
}
EXECUTABLE = {"run.sh"}


def make_tree(root):
    for name, data in TREE.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.chmod(path, 0o755 if name in EXECUTABLE else 0o644)
    for directory in [root, *(p for p in root.rglob("*") if p.is_dir())]:
        os.chmod(directory, 0o755)


def tree_entries(prefix):
    """Every entry name the tree gives under `prefix` (directories end in '/')."""
    names = {prefix + "/"}
    for name in TREE:
        parts = name.split("/")
        for i in range(1, len(parts)):
            names.add(prefix + "/" + "/".join(parts[:i]) + "/")
        names.add(prefix + "/" + name)
    return names


def read_back(archive):
    """name -> (ZipInfo, data) through Python's zipfile."""
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        return {i.filename: (i, z.read(i)) for i in z.infolist()}


def extracted_files(root):
    """relative name -> (bytes, mode) of every file below root."""
    found = {}
    for path in root.rglob("*"):
        if path.is_file():
            found[path.relative_to(root).as_posix()] = (path.read_bytes(), path.stat().st_mode)
    return found


def check_extracted_by_peers(archive, tmp, prefix):
    """7-Zip tests and extracts the archive, bsdtar extracts it; both give back
    the tree byte for byte, names as they were, the script executable."""
    r = subprocess.run(["7z", "t", str(archive)], capture_output=True, env=PEER_ENV)
    assert r.returncode == 0 and b"Everything is Ok" in r.stdout, r.stdout.decode("replace")
    for tool, command in (("7z", ["7z", "x", "-y", str(archive)]),
                          ("bsdtar", ["bsdtar", "-xf", str(archive)])):
        out = tmp / ("by_" + tool)
        out.mkdir()
        r = subprocess.run(command, cwd=out, capture_output=True, env=PEER_ENV)
        assert r.returncode == 0, (tool, r.stderr.decode("replace"))
        files = extracted_files(out)
        assert {n: d for n, (d, _) in files.items()} == \
            {f"{prefix}/{n}": d for n, d in TREE.items()}, tool
        for name, (_, mode) in files.items():
            executable = name.split("/", 1)[1] in EXECUTABLE
            assert bool(mode & stat.S_IXUSR) == executable, (tool, name, oct(mode))
        assert (out / prefix / ".git" / "objects").is_dir(), tool


@pytest.mark.parametrize("tz", [None, "", "UTC"], ids=["tz-unset", "tz-empty", "tz-utc"])
def test_tree_from_a_parent_directory_round_trips(kuv, work, tz):
    project = work / "proj"
    make_tree(project)
    inside = work / "inside"
    inside.mkdir()
    # "../" at the head of the names goes, as tar drops it.
    r = kuv("-r", "../t", "../proj", cwd=inside, env={"TZ": tz})
    assert r.code == 0, r
    zone_known = bool(tz) or (tz is None and SYSTEM_ZONE)
    assert r.stderr == ("" if zone_known else TZ_WARNING)
    assert "../" not in r.stdout

    entries = read_back(work / "t.kuv")
    assert set(entries) == tree_entries("proj")
    for name, (info, data) in entries.items():
        disk = work / name
        # Unix 2.3, the mode of the file above the MS-DOS byte.
        assert (info.create_system, info.create_version) == (3, 23), name
        assert info.external_attr >> 16 == disk.stat().st_mode, name
        assert info.external_attr & 0xFF == (0x10 if name.endswith("/") else 0x20), name
        # UTF-8 flag for the one name that needs it.
        assert info.flag_bits & 0x800 == (0 if name.isascii() else 0x800), name
        assert info.orig_filename == name
        # The extended timestamp exactly when the zone is known.
        assert (info.extra[:5] == b"UT\x05\x00\x01") == zone_known, name
        if not name.endswith("/"):
            assert data == disk.read_bytes(), name
    check_extracted_by_peers(work / "t.kuv", work, "proj")


def test_names_and_modes_by_argument_form(kuv, work):
    make_tree(work / "proj")
    cases = [
        (["../proj/back\\slash.txt"], "proj/back\\slash.txt"),
        (["-j", "../proj/back\\slash.txt"], "back\\slash.txt"),
        (["-j", "../proj/c:colon.txt"], "c:colon.txt"),
        ([str(work / "proj" / "Makefile")], str(work / "proj" / "Makefile").lstrip("/")),
        (["..//./../" + work.name + "/proj/src/Main.C"], work.name + "/proj/src/Main.C"),
        (["-k", "../proj/src/Main.C"], "PROJ/SRC/MAIN.C"),
        (["-k", "../proj/back\\slash.txt"], "PROJ/BACKSLAS.TXT"),
        (["-k", "../proj/.gitignore"], "PROJ/GITIGNOR"),
    ]
    inside = work / "inside"
    inside.mkdir()
    for i, (args, stored) in enumerate(cases):
        archive = f"n{i}.kuv"
        r = kuv(*args[:-1], archive, args[-1], cwd=inside)
        assert (r.code, r.stderr) == (0, ""), (args, r)
        (info, data), = read_back(inside / archive).values()
        assert info.filename == stored, args
        assert data == (inside / args[-1]).read_bytes()
        if "-k" in args:
            # MS-DOS names record the MS-DOS attribute byte only.
            assert (info.create_system, info.create_version) == (0, 20), args
            assert info.external_attr == 0x20, args
        else:
            assert info.create_system == 3, args
            assert info.external_attr >> 16 == os.stat(inside / args[-1]).st_mode, args


def test_standard_input_records_a_new_file_under_the_umask(kuv, work):
    old = os.umask(0o027)
    try:
        r = kuv(input=b"from a pipe\n" * 100)
    finally:
        os.umask(old)
    assert r.code == 0, r
    archive = work / "piped.kuv"
    archive.write_bytes(r.out)
    (info, data), = read_back(archive).values()
    assert (info.filename, data) == ("-", b"from a pipe\n" * 100)
    assert info.create_system == 3
    assert info.external_attr == (stat.S_IFREG | 0o640) << 16
    r = subprocess.run(["bsdtar", "-xf", str(archive)], cwd=work, capture_output=True)
    assert r.returncode == 0, r
    assert stat.S_IMODE((work / "-").stat().st_mode) == 0o640 & ~old


def test_case_twins_are_kept_and_selected_apart(kuv, work):
    for name, data in (("a.txt", b"a\n"), ("A.txt", b"A\n"), ("Makefile", b"M\n"),
                       ("makefile", b"m\n"), ("X.C", b"X\n"), ("x.c", b"x\n")):
        (work / name).write_bytes(data)
    r = kuv("t", "*")
    assert (r.code, r.stderr) == (0, ""), r
    assert {n: d for n, (_, d) in read_back(work / "t.kuv").items()} == {
        "a.txt": b"a\n", "A.txt": b"A\n", "Makefile": b"M\n", "makefile": b"m\n",
        "X.C": b"X\n", "x.c": b"x\n"}
    # -d selects by the stored name, exactly.
    r = kuv("-d", "t", "A.txt", "*.C")
    assert r.code == 0, r
    assert sorted(read_back(work / "t.kuv")) == ["Makefile", "a.txt", "makefile", "x.c"]
    # -f freshens the entry of that very name only: the twin of a deleted
    # entry is no entry of the archive.
    for name in ("a.txt", "A.txt"):
        (work / name).write_bytes(name.encode() + b" changed\n")
        os.utime(work / name, (2000000000, 2000000000))
    r = kuv("-f", "t", "A.txt")
    assert r.code == 12, r
    r = kuv("-f", "t", "a.txt", "A.txt")
    assert r.code == 0, r
    assert [line.split(" (")[0] for line in r.stdout.splitlines()] == ["freshening: a.txt"]
    assert read_back(work / "t.kuv")["a.txt"][1] == b"a.txt changed\n"
    assert "A.txt" not in read_back(work / "t.kuv")
    # -x and -i patterns match case-sensitively.
    r = kuv("p", "*", "-x", "*.TXT", "-x", "m*")
    assert r.code == 0, r
    assert sorted(read_back(work / "p.kuv")) == ["A.txt", "Makefile", "X.C", "a.txt", "t.kuv",
                                                 "x.c"]
    r = kuv("-R", "q", "*.C", "makefile")
    assert r.code == 0, r
    assert sorted(read_back(work / "q.kuv")) == ["X.C", "makefile"]


@pytest.mark.parametrize("args", [["-f", "t"], ["-u", "t", "run.sh", "Data.TXT"]])
def test_entries_of_an_ms_dos_archive_made_again_record_the_mode(kuv, work, args):
    # An archive from MS-DOS: host 0, the attribute byte alone.
    with zipfile.ZipFile(work / "t.kuv", "w") as z:
        for name in ("run.sh", "Data.TXT"):
            info = zipfile.ZipInfo(name, (2000, 1, 1, 0, 0, 0))
            info.create_system, info.external_attr = 0, 0x20
            z.writestr(info, b"old\n")
    (work / "run.sh").write_bytes(b"#!/bin/sh\n")
    os.chmod(work / "run.sh", 0o750)
    (work / "Data.TXT").write_bytes(b"data\n")
    os.chmod(work / "Data.TXT", 0o640)
    r = kuv(*args)
    assert r.code == 0, r
    entries = read_back(work / "t.kuv")
    assert {n: d for n, (_, d) in entries.items()} == {"run.sh": b"#!/bin/sh\n",
                                                      "Data.TXT": b"data\n"}
    for name, (info, _) in entries.items():
        assert (info.create_system, info.create_version) == (3, 23), name
        assert info.external_attr == (work / name).stat().st_mode << 16 | 0x20, name
    out = work / "out"
    out.mkdir()
    assert subprocess.run(["bsdtar", "-xf", str(work / "t.kuv")], cwd=out).returncode == 0
    assert stat.S_IMODE((out / "run.sh").stat().st_mode) == 0o750
    assert stat.S_IMODE((out / "Data.TXT").stat().st_mode) == 0o640


def test_the_archive_itself_is_told_apart_from_its_case_twin(kuv, work):
    (work / "t.kuv").write_bytes(b"not the archive\n")
    (work / "f").write_bytes(b"f\n")
    r = kuv("T", "*")
    assert r.code == 0, r
    assert sorted(read_back(work / "T.kuv")) == ["f", "t.kuv"]
    # Run again: the archive, now among the names, is skipped; its twin stays.
    r = kuv("-v", "T", "*")
    assert r.code == 0, r
    assert "file matches kuv file -- skipping" in r.stdout
    assert sorted(read_back(work / "T.kuv")) == ["f", "t.kuv"]


def test_utf8_flag_is_usual_for_the_reader(kuv, work):
    latin = os.fsdecode(b"latin\xe9.txt")
    (work / "caf\u00e9.txt").write_bytes(b"x\n")
    (work / latin).write_bytes(b"y\n")
    r = kuv("t", "caf\u00e9.txt", latin)
    assert r.code == 0, r
    with zipfile.ZipFile(work / "t.kuv") as z:
        flags = {i.orig_filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437"):
                 i.flag_bits & 0x800 for i in z.infolist()}
    # A name that is not UTF-8 must not claim to be.
    assert flags == {"caf\u00e9.txt".encode(): 0x800, b"latin\xe9.txt": 0}
    (work / "g").write_bytes(b"g\n")
    r = kuv("-v", "t", "g")
    assert r.code == 0, r
    assert "undefined bits" not in r.stderr and "local flags" not in r.stderr, r


def test_jar_keeps_its_manifest_and_runs(kuv, work):
    required_tool("javac")
    required_tool("java")
    (work / "hello").mkdir()
    (work / "hello" / "Hello.java").write_text(
        "package hello;\n"
        "public class Hello {\n"
        "    public static void main(String[] args) {\n"
        "        System.out.println(\"Hello from a kuv jar\");\n"
        "    }\n"
        "}\n")
    r = subprocess.run(["javac", "hello/Hello.java"], cwd=work, capture_output=True)
    assert r.returncode == 0, r.stderr
    (work / "hello" / "Hello.java").unlink()
    (work / "META-INF").mkdir()
    (work / "META-INF" / "MANIFEST.MF").write_bytes(
        b"Manifest-Version: 1.0\r\nMain-Class: hello.Hello\r\n\r\n")
    r = kuv("-r", "app.jar", "META-INF", "hello")
    assert r.code == 0, r
    assert sorted(read_back(work / "app.jar")) == [
        "META-INF/", "META-INF/MANIFEST.MF", "hello/", "hello/Hello.class"]
    r = subprocess.run(["java", "-jar", "app.jar"], cwd=work, capture_output=True, timeout=120)
    assert (r.returncode, r.stdout) == (0, b"Hello from a kuv jar\n"), r.stderr
