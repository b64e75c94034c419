"""Which files a run selects: wildcards in any path component, the -r and -R
walks, -x/-i patterns, hidden files, -d by name and by pattern, repeated names,
the archive never adding itself, and the runs that find nothing to do."""
import os
import re
import subprocess
import zipfile

import pytest

from conftest import clean_env

ADDING = re.compile(r"^  adding: (.+?) \((?:stored|deflated) \d+%\)$")


def added(result):
    """The names of the "  adding:" lines, in order; every stdout line must be one."""
    names = []
    for line in result.stdout.splitlines():
        m = ADDING.match(line)
        assert m, f"unexpected output line {line!r}"
        names.append(m.group(1))
    return names


def members(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return z.namelist()


def make(work, *names):
    for name in names:
        p = work / name
        if name.endswith("/"):
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(b"contents of " + name.encode() + b"\n")


def warning(text):
    return f"\tkuv warning: {text}\n"


def assert_depth_first(names):
    """Each name's directory entry comes first, and a directory's contents
    follow it without interruption."""
    for i, name in enumerate(names):
        parent = name.rstrip("/").rpartition("/")[0]
        if not parent:
            continue
        parent += "/"
        assert parent in names, f"no entry for {parent}"
        start = names.index(parent)
        assert start < i, f"{parent} after {name}"
        for between in names[start + 1:i]:
            assert between.startswith(parent), f"{between} interrupts {parent}"


# ---------------------------------------------------------------- wildcards

def test_wildcards_in_directory_components(kuv, work):
    make(work, "src/a/xa.h", "src/a/y.h", "src/b/XB.H", "src/y", "src/c/")
    r = kuv("t", "src/*/x*.h")
    assert r.code == 0, r
    assert r.stderr == ""
    assert sorted(added(r)) == ["src/a/xa.h", "src/b/xb.h"]
    assert sorted(members(work / "t.kuv")) == ["src/a/xa.h", "src/b/xb.h"]


@pytest.mark.parametrize("pattern,expected", [
    ("*.*", ["a.c", "readme", "xa.c"]),
    ("*.", ["readme"]),
    ("x*.c", ["xa.c"]),
    ("?.[ch]", ["a.c"]),
])
def test_file_wildcards(kuv, work, pattern, expected):
    make(work, "README", "a.c", "XA.C")
    r = kuv("t", pattern)
    assert r.code == 0, r
    assert r.stderr == ""
    assert sorted(added(r)) == expected
    assert sorted(members(work / "t.kuv")) == expected


def test_question_mark_at_the_end_takes_exactly_one_character(kuv, work):
    """'?' stands for one character also as the last one of a pattern: "log?"
    is neither "log" nor "log22", whether it picks files to add, entries to
    delete or files to leave out."""
    make(work, "lo", "log", "log1", "log22")
    r = kuv("t", "log?")
    assert r.code == 0, r
    assert r.stderr == ""
    assert added(r) == ["log1"]
    assert members(work / "t.kuv") == ["log1"]
    r = kuv("-q", "all", "lo", "log", "log1", "log22")
    assert r.code == 0, r
    r = kuv("-d", "all", "log?")
    assert r.code == 0, r
    assert r.stdout.splitlines() == ["deleting: log1"]
    assert members(work / "all.kuv") == ["lo", "log", "log22"]
    r = kuv("x", "lo", "log", "log1", "log22", "-x", "log?")
    assert r.code == 0, r
    assert added(r) == ["lo", "log", "log22"]


def test_name_not_matched(kuv, work):
    make(work, "a.c")
    r = kuv("t", "a.c", "nothere", "nodir/*.c", "*.zzz")
    assert r.code == 0, r
    assert added(r) == ["a.c"]
    assert r.stderr == (warning("name not matched: nothere")
                        + warning("name not matched: nodir/*.c")
                        + warning("name not matched: *.zzz"))


# ---------------------------------------------------------------- walks

TREE = ["dir/a.c", "dir/b.h", "dir/sub/c.c", "dir/sub/deep/d.c", "dir/sub/deep/e.o",
        "dir/other/f.c", "dir/empty/", "top.c"]


def test_recursive_walk_directories_first_depth_first(kuv, work):
    make(work, *TREE)
    r = kuv("-r", "t", "dir")
    assert r.code == 0, r
    names = added(r)
    assert sorted(names) == ["dir/", "dir/a.c", "dir/b.h", "dir/empty/", "dir/other/",
                             "dir/other/f.c", "dir/sub/", "dir/sub/c.c", "dir/sub/deep/",
                             "dir/sub/deep/d.c", "dir/sub/deep/e.o"]
    assert names[0] == "dir/"
    assert_depth_first(names)
    assert members(work / "t.kuv") == names


def test_recursive_walk_of_current_directory(kuv, work):
    make(work, *TREE)
    r = kuv("-r", "t", ".")
    assert r.code == 0, r
    names = added(r)
    assert "top.c" in names and "dir/" in names
    assert not any(n.startswith("./") or n == "." for n in names)
    assert_depth_first(names)


def test_no_directory_entries(kuv, work):
    make(work, *TREE)
    r = kuv("-rD", "t", "dir")
    assert r.code == 0, r
    assert sorted(added(r)) == ["dir/a.c", "dir/b.h", "dir/other/f.c", "dir/sub/c.c",
                                "dir/sub/deep/d.c", "dir/sub/deep/e.o"]


def test_junk_paths_drop_directory_entries(kuv, work):
    make(work, "dir/a.c", "dir/sub/b.c")
    r = kuv("-rj", "t", "dir")
    assert r.code == 0, r
    assert sorted(added(r)) == ["a.c", "b.c"]


def test_recursion_patterns_match_trailing_components(kuv, work):
    make(work, *TREE)
    r = kuv("-R", "t", "*.c")
    assert r.code == 0, r
    assert sorted(added(r)) == ["dir/a.c", "dir/other/f.c", "dir/sub/c.c",
                                "dir/sub/deep/d.c", "top.c"]
    # The directory's own entry "deep/" matches too: '*' takes the empty rest.
    r = kuv("-R", "u", "deep/*")
    assert r.code == 0, r
    assert sorted(added(r)) == ["dir/sub/deep/", "dir/sub/deep/d.c", "dir/sub/deep/e.o"]


def test_link_back_up_the_tree_is_not_followed(kuv, work):
    make(work, "dir/sub/a.c")
    os.symlink("..", work / "dir/sub/up")
    r = kuv("-r", "t", "dir")
    assert r.code == 0, r
    assert sorted(added(r)) == ["dir/", "dir/sub/", "dir/sub/a.c"]
    assert r.stderr == warning("directory loop, not entered again: dir/sub/up")


def test_unreadable_directory_gives_exit_18(kuv_exe, other_user):
    """Run as another user: root reads any directory."""
    work = other_user.dir
    make(work, "dir/a.c", "dir/locked/b.c")
    os.chmod(work, 0o777)
    (work / "dir/locked").chmod(0)
    r = other_user.run(kuv_exe, "-r", "t", "dir")
    assert r.code == 18, r
    assert r.stderr == warning("could not read directory: dir/locked")
    assert sorted(added(r)) == ["dir/", "dir/a.c", "dir/locked/"]
    assert sorted(members(work / "t.kuv")) == ["dir/", "dir/a.c", "dir/locked/"]


# ---------------------------------------------------------------- patterns

@pytest.mark.parametrize("patterns,expected", [
    (["-x", "*.o"], ["dir/a.c", "dir/b.h", "dir/sub/c.c", "dir/sub/deep/d.c"]),
    (["-i", "*.c"], ["dir/a.c", "dir/sub/c.c", "dir/sub/deep/d.c"]),
    (["-i", "*.c", "*.o", "-x", "*/deep/*"], ["dir/a.c", "dir/sub/c.c"]),
    (["-x@list"], ["dir/a.c", "dir/sub/c.c"]),
    (["-i@list"], ["dir/b.h", "dir/sub/deep/d.c", "dir/sub/deep/e.o"]),
])
def test_include_and_exclude(kuv, work, patterns, expected):
    make(work, "dir/a.c", "dir/b.h", "dir/sub/c.c", "dir/sub/deep/d.c", "dir/sub/deep/e.o")
    (work / "list").write_bytes(b"*.h\r\n\n*/deep/*\n")
    r = kuv("-rD", "t", "dir", *patterns)
    assert r.code == 0, r
    assert r.stderr == ""
    assert sorted(added(r)) == expected


def test_hidden_files_only_with_S(kuv, work):
    make(work, ".hidden", ".hdir/inner.c", "plain.c")
    r = kuv("-r", "t", ".")
    assert r.code == 0, r
    assert added(r) == ["plain.c"]
    (work / "t.kuv").unlink()
    r = kuv("-rS", "t", ".")
    assert r.code == 0, r
    assert sorted(added(r)) == [".hdir/", ".hdir/inner.c", ".hidden", "plain.c"]
    (work / "t.kuv").unlink()
    r = kuv("t", "*")
    assert added(r) == ["plain.c"]
    # Named without wildcards they are taken regardless.
    r = kuv("w", ".hidden")
    assert r.code == 0, r
    assert added(r) == [".hidden"]


# ---------------------------------------------------------------- deleting

def test_delete_by_name_and_by_pattern(kuv, work):
    make(work, "a.c", "b.c", "sub/a.c", "sub/b.h")
    assert kuv("-r", "t", "a.c", "b.c", "sub").code == 0
    (work / "sub/a.c").unlink()
    (work / "sub/b.h").unlink()
    r = kuv("-d", "t", "b.c", "sub/*.c")
    assert r.code == 0, r
    assert r.stdout.splitlines() == ["deleting: b.c", "deleting: sub/a.c"]
    assert r.stderr == ""
    assert members(work / "t.kuv") == ["a.c", "sub/", "sub/b.h"]


def test_delete_pattern_is_exact_case_and_verbose_says_why(kuv, work):
    make(work, "a.c", "b.c")
    assert kuv("t", "a.c", "b.c").code == 0
    (work / "a.c").unlink()
    (work / "b.c").unlink()
    r = kuv("-d", "t", "A.C")
    assert r.code == 12, r
    assert r.stderr == (warning("name not matched: A.C")
                        + "\nkuv error: Nothing to do! (t.kuv)\n")
    r = kuv("-dv", "t", "*", "-x", "b*")
    assert r.code == 0, r
    lines = r.stdout.splitlines()
    assert "kuv diagnostic: including a.c" in lines
    assert "kuv diagnostic: excluding b.c" in lines
    assert "deleting: a.c" in lines
    assert members(work / "t.kuv") == ["b.c"]


# ---------------------------------------------------------------- repeated names

def test_same_file_twice_is_one_entry(kuv, work):
    make(work, "a.c", "b.c")
    r = kuv("t", "a.c", "*.c", "a.c")
    assert r.code == 0, r
    assert sorted(added(r)) == ["a.c", "b.c"]


@pytest.mark.parametrize("args,first,second,stored", [
    (["t", "a.c", "./a.c"], "./a.c", "a.c", "a.c"),
    (["-j", "t", "x/a.c", "y/a.c"], "x/a.c", "y/a.c", "a.c"),
    (["-rj", "t", "x", "y"], "x/a.c", "y/a.c", "a.c"),
])
def test_two_names_for_one_entry_are_refused(kuv, work, args, first, second, stored):
    make(work, "a.c", "x/a.c", "y/a.c")
    r = kuv(*args)
    assert r.code == 16, r
    assert r.stdout == ""
    assert r.stderr == (warning("  first full name: " + first)
                        + warning(" second full name: " + second)
                        + warning("name in kuv file repeated: " + stored)
                        + "\nkuv error: Invalid command arguments "
                          "(cannot repeat names in kuv file)\n")
    assert not (work / "t.kuv").exists()


# ---------------------------------------------------------------- the archive itself

def test_archive_never_adds_itself(kuv, work):
    make(work, "a.c", "b.c")
    assert kuv("t", "a.c").code == 0
    r = kuv("-v", "./t.kuv", "*")
    assert r.code == 0, r
    assert "warning" not in r.stderr and "error" not in r.stderr, r
    assert "file matches kuv file -- skipping" in r.stdout.splitlines()
    assert "t.kuv" not in "".join(line for line in r.stdout.splitlines()
                                  if line.startswith(("  adding:", "updating:")))
    assert sorted(members(work / "t.kuv")) == ["a.c", "b.c"]
    r = kuv("-r", "./t.kuv", ".")
    assert r.code == 0, r
    assert r.stderr == ""
    assert sorted(line.split(" (")[0] for line in r.stdout.splitlines()) == [
        "updating: a.c", "updating: b.c"]
    assert sorted(members(work / "t.kuv")) == ["a.c", "b.c"]


def test_archive_on_standard_output_never_reads_itself(kuv_exe, work):
    make(work, "a.c", "sub/b.c")
    with open(work / "out.kuv", "wb") as out:
        proc = subprocess.run([str(kuv_exe), "-r", "-", "."], cwd=work, stdout=out,
                              stderr=subprocess.PIPE, env=clean_env(), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert sorted(members(work / "out.kuv")) == ["a.c", "sub/", "sub/b.c"]


# ---------------------------------------------------------------- nothing to do

def test_update_and_freshen_with_nothing_to_do(kuv, work):
    make(work, "a.c", "b.c")
    assert kuv("t", "a.c", "b.c").code == 0
    for action in ("-u", "-f"):
        r = kuv(action, "t")
        assert (r.code, r.stdout, r.stderr) == (12, "", ""), (action, r)
        r = kuv(action, "t", "*.c")
        assert (r.code, r.stdout, r.stderr) == (12, "", ""), (action, r)


def test_freshen_ignores_new_files(kuv, work):
    make(work, "a.c")
    assert kuv("t", "a.c").code == 0
    make(work, "new.c")
    r = kuv("-f", "t", "*.c")
    assert (r.code, r.stdout) == (12, ""), r
    assert members(work / "t.kuv") == ["a.c"]


def test_nothing_to_do_hint(kuv, work):
    make(work, "a.h")
    r = kuv("-r", "foo", "*.c")
    assert r.code == 12, r
    assert r.stdout == ""
    assert r.stderr == (warning("name not matched: *.c")
                        + "\nkuv error: Nothing to do! (try: kuv -r foo . -i *.c)\n")
    assert not (work / "foo.kuv").exists()


# ---------------------------------------------------------------- names on standard input

def test_names_from_standard_input(kuv, work):
    make(work, "a.c", "b c.c", "sub/d.c")
    too_long = b"n" * 5000
    names = b"a.c\r\n\r\n\nb c.c\n" + too_long + b"\nsub/*.c"
    r = kuv("-@", "t", input=names)
    assert r.code == 0, r
    assert sorted(added(r)) == ["a.c", "b c.c", "sub/d.c"]
    assert r.stderr == warning("name too long, skipped: " + "n" * 64 + "...")
    assert sorted(members(work / "t.kuv")) == ["a.c", "b c.c", "sub/d.c"]


def test_volume_label_without_one_adds_nothing_else(kuv, small_disk):
    """A tmpfs has no block device and so no label: -$ adds the named files
    and nothing more, and says nothing about the label."""
    make(small_disk, "a.c")
    r = kuv("-$", "t", "a.c", cwd=small_disk)
    assert r.code == 0, r
    assert r.stderr == ""
    assert added(r) == ["a.c"]
    assert members(small_disk / "t.kuv") == ["a.c"]


def test_current_directory_without_recursion_is_no_internal_error(kuv, work):
    make(work, "a.c")
    r = kuv("t", "./")
    assert r.code == 12, r
    assert r.stderr == "\nkuv error: Nothing to do! (t.kuv)\n"


def test_existing_names_keep_their_colons(kuv, work):
    # Two colons would otherwise be refused as a bad drive prefix.
    make(work, "ab:c", "ab:c:d")
    r = kuv("t", "ab:c", "ab:c:d")
    assert r.code == 0, r
    assert r.stderr == ""
    assert sorted(members(work / "t.kuv")) == ["ab:c", "ab:c:d"]
