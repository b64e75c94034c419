"""Archives built to hurt: bombs whose records lie about their sizes, entries
that overlap, names and comments that would drive a terminal, names with a
NUL, sizes that would wrap a total, and end records planted in a comment.
Each case says what the run must end with (exit code, message) and, for a
run that refuses the archive, that the archive is left exactly as it was.

The archives are made by hostile_archives.py."""
import hashlib
import subprocess
import sys

import pytest

from conftest import BIN_DIR, ROOT, run_prog
from hostile_archives import (HOSTILE, archive, end_record_in_comment, huge_zip64_size,
                              named, nul_name, quoted_overlap, zeros_bomb)


def write(work, name, data):
    path = work / name
    path.write_bytes(data)
    return path


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


# --- Bombs ---------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["-F", "-FF"])
def test_repair_stops_inflating_past_the_recorded_size(kuv, work, mode):
    write(work, "b.zip", zeros_bomb())
    r = kuv(mode, "b.zip")
    assert "entry left out, larger than its recorded size: bomb" in r.stderr, r
    import zipfile
    with zipfile.ZipFile(work / "b.zip") as z:
        assert z.namelist() == ["plain.txt"]
        assert z.read("plain.txt") == b"plain\n"


# --- Overlapping entries -----------------------------------------------------------


@pytest.mark.parametrize("args", [
    ("q.zip", "new.txt"),
    ("-d", "q.zip", "e1"),
    ("-T", "q.zip", "new.txt"),
    ("-u", "q.zip", "new.txt"),
], ids=["add", "delete", "test", "update"])
def test_overlapping_entries_are_refused_and_the_archive_kept(kuv, work, args):
    q = write(work, "q.zip", quoted_overlap(40))
    (work / "new.txt").write_bytes(b"new\n")
    before = digest(q)
    r = kuv(*args)
    assert r.code == 3, r
    assert "kuv error: Kuv file structure invalid (q.zip)" in r.stderr
    assert "entries overlap: e39 and e38" in r.stderr
    assert digest(q) == before


@pytest.mark.parametrize("mode", ["-F", "-FF"])
def test_repair_keeps_overlapping_bytes_once(kuv, work, mode):
    write(work, "q.zip", quoted_overlap(300))
    r = kuv(mode, "q.zip")
    assert r.code == 0, r
    import zipfile
    with zipfile.ZipFile(work / "q.zip") as z:
        assert z.namelist() == ["e299"]
        assert z.testzip() is None


# --- What reaches the screen ------------------------------------------------------


def screen_safe(output):
    """No C1 control (raw or in UTF-8) and no CR outside a CR LF."""
    assert b"\x9b" not in output and b"\xc2\x9b" not in output, output
    assert b"\x1b" not in output, output
    assert output.replace(b"\r\n", b"").count(b"\r") == 0, output


@pytest.mark.parametrize("program,args,fixture,shown", [
    ("vurt", ["-l", "h.zip"], "c1_name", b"  csi?2Jname\n"),
    ("vurt", ["-l", "h.zip"], "c1_name", b"  c?1m\n"),
    ("vurt", ["-t", "h.zip"], "c1_name", b"testing: csi?2Jname "),
    ("vurt", ["-d", "out", "h.zip"], "c1_name", b"extracting: csi?2Jname\n"),
    ("vurt", ["-l", "h.zip"], "raw_c1_name", b"  raw?2Jname\n"),
    ("vurt", ["-l", "h.zip"], "cr_comment", b"\nline?FAKE\n"),
    ("kuv", ["-d", "h.zip", "csi*"], "c1_name", b"deleting: csi?2Jname\n"),
    ("kuv", ["-d", "h.zip", "raw*"], "raw_c1_name", b"deleting: raw?2Jname\n"),
    ("kuv", ["-F", "h.zip"], "c1_name", b"kuv: reading csi?2Jname\n"),
    ("kuv", ["-FF", "h.zip"], "raw_c1_name", b"kuv: reading raw?2Jname\n"),
    ("kuv", ["-T", "-d", "h.zip", "csi*"], "c1_name", b"deleting: csi?2Jname\n"),
])
def test_names_and_comments_reach_the_screen_escaped(kuv, vurt_path, work, program, args,
                                                       fixture, shown):
    write(work, "h.zip", HOSTILE[fixture]())
    if program == "kuv":
        r = kuv(*args, env={"PATH": str(vurt_path.parent)})
    else:
        r = run_prog(vurt_path, args, work)
    screen_safe(r.out + r.err)
    assert shown in r.out + r.err, r


def test_the_old_comment_shown_by_z_is_escaped(kuv, work):
    write(work, "h.zip", named(b"name", archive_comment=b"line\rFAKE\x1b[2J\xc2\x9b\r\nend"))
    r = kuv("-z", "h.zip", input=b"new comment\n.\n")
    assert r.code == 0, r
    screen_safe(r.out + r.err)
    assert b"current kuv file comment is:\nline?FAKE?[2J?\r\nend\n" in r.out, r


def test_archive_names_in_messages_are_escaped(kuv, work):
    name = b"h\x1b[2J\x9b.zip"
    (work / name.decode("utf-8", "surrogateescape")).write_bytes(quoted_overlap(3))
    r = kuv("-d", name.decode("utf-8", "surrogateescape"), "e1")
    assert r.code == 3, r
    screen_safe(r.out + r.err)
    assert b"kuv error: Kuv file structure invalid (h?[2J?.zip)\n" in r.err, r


# --- Names with a NUL ----------------------------------------------------------------


def test_a_name_with_a_nul_is_not_matched_by_its_prefix(kuv, work):
    path = write(work, "n.zip", nul_name())
    before = digest(path)
    r = kuv("-d", "n.zip", "safe")
    assert r.code == 12, r
    assert b"deleting" not in r.out
    assert digest(path) == before
    r = kuv("-d", "n.zip", "safe*")
    assert r.code == 0, r
    assert r.out.endswith(b"deleting: safe?/../../PWN_nul\n"), r
    assert b"PWN_nul" not in path.read_bytes()
    assert b"keep" in path.read_bytes()


# --- Listing totals --------------------------------------------------------------------


def test_listing_totals_do_not_wrap(vurt_path, work):
    write(work, "z.zip", huge_zip64_size())
    r = run_prog(vurt_path, ["-l", "z.zip"], work)
    total = r.out.splitlines()[-1].split()
    assert total[0] == str(5 + 2**64 - 1).encode(), r
    assert total[-2:] == [b"2", b"files"], r


# --- End records -------------------------------------------------------------------


def test_a_second_end_record_ending_the_file_is_refused(kuv, work):
    path = write(work, "e.zip", end_record_in_comment())
    before = digest(path)
    r = kuv("-d", "e.zip", "first")
    assert r.code == 3, r
    assert "a second end record ends the archive, in the comment of the first: e.zip" in r.stderr
    assert "kuv error: Kuv file structure invalid (e.zip)" in r.stderr
    assert digest(path) == before


def test_an_end_record_inside_the_comment_is_not_followed(kuv, vurt_path, work):
    write(work, "e.zip", end_record_in_comment(b" and more comment"))
    r = kuv("-d", "e.zip", "first")
    assert r.code == 0, r
    assert r.out == b"deleting: first\n", r
    # The comment is kept as it was, the fake with it: vurt lists the real
    # directory (and -t would report the fake).
    r = run_prog(vurt_path, ["-l", "e.zip"], work)
    assert r.out.splitlines()[-3].split()[-1] == b"second", r
    assert r.out.splitlines()[-1].split()[-2:] == [b"1", b"file"], r


@pytest.mark.parametrize("fixture,code,listed,warnings", [
    ("end_in_comment", 1, [b"first"],
     [b"another end record at offset 182", b"165 bytes between the entries belong to none"]),
    ("end_mid_comment", 1, [b"first", b"second"], [b"another end record at offset 255"]),
    ("trailing_bytes", 1, [b"name", b"plain"], [b"14 bytes behind the end record"]),
    ("c1_name", 0, [b"csi?2Jname", b"plain"], []),
])
def test_vurt_test_reports_what_is_not_the_archive(vurt_path, work, fixture, code, listed,
                                                    warnings):
    write(work, "e.zip", HOSTILE[fixture]())
    r = run_prog(vurt_path, ["-t", "e.zip"], work)
    assert r.code == code, r
    tested = [line.split()[1] for line in r.out.splitlines() if b"testing:" in line]
    assert tested == listed, r
    assert r.err.splitlines() == [b"vurt warning: e.zip: " + w for w in warnings], r
    summary = r.out.splitlines()[-1]
    if warnings:
        assert summary.startswith(b"No errors detected in the entries of e.zip, but"), r
    else:
        assert summary == b"No errors detected in e.zip.", r


# --- The bench's own run -----------------------------------------------------------


def test_the_hostile_bench_runs_and_checks_exit_codes():
    """bench/hostile, small: every repair ends as it should (the bench
    fails otherwise) and every row is printed."""
    r = subprocess.run([sys.executable, str(ROOT / "bench" / "hostile"), str(BIN_DIR),
                        "--max-overlap", "500", "--bomb-gib", "1"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    rows = [line for line in r.stdout.splitlines() if line.startswith("| overlap")
            or line.startswith("| bomb")]
    assert len(rows) == 6, r.stdout
    assert all(row.split("|")[4].strip() in ("0", "3") for row in rows), r.stdout
