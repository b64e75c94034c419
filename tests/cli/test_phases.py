"""The phases of a run seen from the command line: the tests and warnings after
the arguments, which old entries -u and -f replace (time comparisons, the
-t/-tt window, names from -@), what -m deletes when nothing changed, entry
comments for unchanged entries, the "Nothing to do!" hint, and -o."""
import calendar
import os
import struct
import subprocess
import zipfile

import pytest

from conftest import clean_env

# No zone known: TZ set but empty.  (Unset, TZ leaves the zone to the system,
# which names one wherever /etc/localtime can be read.)
NO_TZ = {"TZ": ""}


def epoch(year, month=6, day=1, second=0):
    return calendar.timegm((year, month, day, 12, 0, second))


def make(work, name, data=None, mtime=None):
    path = work / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if data is not None else name.encode() + b"\n")
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def entries(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return {i.filename: i for i in z.infolist()}


def warning(text):
    return f"\tkuv warning: {text}\n"


def timestamp_extra(mtime):
    """An extended-timestamp block holding only a modification time."""
    return struct.pack("<HHBi", 0x5455, 5, 1, mtime)


def write_archive(path, members):
    """members: (name, data, MS-DOS date_time, Unix time or None)."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, date_time, unix in members:
            info = zipfile.ZipInfo(name, date_time)
            if unix is not None:
                info.extra = timestamp_extra(unix)
            z.writestr(info, data)


# ------------------------------------------------- after the arguments

# (arguments, environment, exit code, standard error); the archive is missing.
AFTER_ARGUMENTS = [
    # -d warnings come before "not found or empty"; -d wants no TZ warning.
    (["-d", "-0", "gone", "x"], NO_TZ, 12,
     warning("name not matched: x") + warning("invalid option(s) used with -d; ignored.")
     + warning("gone.kuv not found or empty") + "\nkuv error: Nothing to do! (gone.kuv)\n"),
    # Resolved conflicts, then the missing archive, then the missing TZ; -u
    # with nothing to do ends silently.
    (["-F", "-A", "-u", "gone"], NO_TZ, 12,
     warning("can't use -F with -A, -F ignored") + warning("gone not found or empty")
     + warning("TZ environment variable not found, cannot use UTC times!!")),
    # -g on a missing archive warns too, although the action is the default.
    (["-g", "gone", "f"], {}, 0, warning("gone.kuv not found or empty")),
    # The default action on a missing archive: a new archive, no warning.
    (["gone", "f"], {}, 0, ""),
]


@pytest.mark.parametrize("args,env,code,err", AFTER_ARGUMENTS,
                         ids=[" ".join(a) for a, *_ in AFTER_ARGUMENTS])
def test_warnings_after_the_arguments_in_order(kuv, work, args, env, code, err):
    make(work, "f")
    r = kuv(*args, env=env)
    assert r.code == code, r
    assert r.stderr == err


@pytest.mark.parametrize("env,hint", [
    ({}, "try: kuv -r foo . -i *.x zz"),
    ({"KUVOPT": "-q -9"}, "try: kuv -q -9 -r foo . -i *.x zz"),
])
def test_nothing_to_do_hint_holds_every_argument_before_the_names(kuv, work, env, hint):
    args = ["-r", "foo", "*.x", "zz"]
    r = kuv(*args, env=env)
    assert r.code == 12, r
    assert r.stderr.endswith(f"\nkuv error: Nothing to do! ({hint})\n")
    assert not (work / "foo.kuv").exists()


def test_hint_keeps_options_between_the_archive_and_the_names(kuv, work):
    r = kuv("-r", "foo", "-t", "2000-01-01", "*.x")
    assert r.code == 12, r
    assert r.stderr.endswith("(try: kuv -r foo -t 2000-01-01 . -i *.x)\n")


# ------------------------------------------------------ update and freshen

T = epoch(2020, second=1)  # an odd second


# (time of the file when archived, its time at the update, TZ set,
#  the entry is replaced)
UPDATE_TIMES = [
    (T, T + 1, True, True),     # to the second: one second later is newer
    (T, T + 2, True, True),
    (T + 1, T, True, False),    # the entry is newer than its file
    (T, T, False, False),
    (T, T + 1, False, False),   # both MS-DOS times are T + 1
    (T, T + 2, False, True),    # T + 1 against T + 3
]


@pytest.mark.parametrize("action", ["-u", "-f"])
@pytest.mark.parametrize("archived,now,tz,replaced", UPDATE_TIMES)
def test_update_compares_times_like_the_entry_was_stored(kuv, work, action, archived, now, tz,
                                                         replaced):
    env = {} if tz else NO_TZ
    make(work, "f", mtime=archived)
    assert kuv("-q", "a", "f", env=env).code == 0
    before = (work / "a.kuv").read_bytes()
    os.utime(work / "f", (now, now))
    r = kuv(action, "a", env=env)
    if replaced:
        assert r.code == 0, r
        verb = "updating" if action == "-u" else "freshening"
        assert r.stdout.startswith(f"{verb}: f ")
    else:
        assert (r.code, r.stdout) == (12, ""), r
        assert (work / "a.kuv").read_bytes() == before


# The entry's MS-DOS time and its extended timestamp disagree: with TZ the
# Unix time decides, without TZ the MS-DOS time.
@pytest.mark.parametrize("dos_year,unix_year,tz,replaced", [
    (2000, 2030, True, False),
    (2000, 2030, False, True),
    (2030, 2000, True, True),
    (2030, 2000, False, False),
])
def test_update_uses_the_extended_timestamp_only_with_tz(kuv, work, dos_year, unix_year, tz,
                                                         replaced):
    make(work, "f", b"new contents\n", mtime=epoch(2020))
    write_archive(work / "a.kuv", [("f", b"old contents\n", (dos_year, 6, 1, 12, 0, 0),
                                    epoch(unix_year))])
    r = kuv("-u", "a", "f", env={} if tz else NO_TZ)
    assert r.code == (0 if replaced else 12), r
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.read("f") == (b"new contents\n" if replaced else b"old contents\n")


@pytest.mark.parametrize("action", ["-u", "-f"])
@pytest.mark.parametrize("after", [["-x", "*.o"], ["-t", "2000-01-01"], []],
                         ids=["pattern", "date", "plain"])
def test_names_from_standard_input_limit_update_and_freshen(kuv, work, action, after):
    """Names read for -@ are names: -u and -f act on them only, even when a
    pattern list or a date follows."""
    for name in ("a.c", "b.c"):
        make(work, name, mtime=epoch(2020))
    assert kuv("-q", "t", "a.c", "b.c").code == 0
    for name in ("a.c", "b.c"):
        make(work, name, b"changed\n", mtime=epoch(2021))
    r = kuv(action, "t", "-@", *after, input=b"a.c\n")
    assert r.code == 0, r
    verb = "updating" if action == "-u" else "freshening"
    assert [line.split(" (")[0] for line in r.stdout.splitlines()] == [f"{verb}: a.c"]
    with zipfile.ZipFile(work / "t.kuv") as z:
        assert z.read("a.c") == b"changed\n"
        assert z.read("b.c") == b"b.c\n"


@pytest.mark.parametrize("action", ["-u", "-f"])
def test_update_without_names_takes_patterns_to_every_entry(kuv, work, action):
    for name in ("a.c", "b.o", "c.c"):
        make(work, name, mtime=epoch(2020))
    assert kuv("-q", "t", "a.c", "b.o", "c.c").code == 0
    for name in ("a.c", "b.o", "c.c"):
        make(work, name, b"changed\n", mtime=epoch(2021))
    r = kuv(action, "t", "-x", "*.o", "c.*")
    assert r.code == 0, r
    assert [line.split(" (")[0] for line in r.stdout.splitlines()] == \
        [("updating: " if action == "-u" else "freshening: ") + "a.c"]


@pytest.mark.parametrize("action", ["-u", "-f"])
def test_update_without_names_keeps_the_entry_from_standard_input(kuv, work, action):
    """"-" has no file to compare with: a run without names, or with names
    that match it only as a wildcard, must not read standard input over it.
    Named on the command line it is replaced."""
    make(work, "f", mtime=epoch(2020))
    write_archive(work / "a.kuv", [("-", b"piped data\n", (1990, 1, 1, 0, 0, 0), None),
                                   ("f", b"f\n", (2020, 6, 1, 12, 0, 0), None)])
    before = (work / "a.kuv").read_bytes()
    for names in ([], ["-i", "*"], ["*"]):
        r = kuv(action, "a", *names, input=b"")
        assert (r.code, r.stdout) == (12, ""), r
        assert (work / "a.kuv").read_bytes() == before
    r = kuv(action, "a", "-", input=b"new data\n")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.read("-") == b"new data\n"
        assert z.read("f") == b"f\n"


def test_date_window_limits_old_entries(kuv, work):
    for name, year in (("early", 2010), ("inside", 2015), ("late", 2020)):
        make(work, name, mtime=epoch(year))
    assert kuv("-q", "t", "early", "inside", "late").code == 0
    for name, year in (("early", 2011), ("inside", 2016), ("late", 2021)):
        make(work, name, b"changed\n", mtime=epoch(year))
    r = kuv("-u", "-t", "2012-01-01", "-tt", "06012021", "t")
    assert r.code == 0, r
    assert [line.split(" (")[0] for line in r.stdout.splitlines()] == ["updating: inside"]


@pytest.mark.parametrize("offset, updated", [(-2, True), (0, False), (2, False)])
def test_upper_date_bound_on_old_entries(kuv, work, offset, updated):
    """-tt takes files older than its date: a changed file dated exactly at
    midnight of that day is outside, two seconds before it is inside."""
    make(work, "f", mtime=epoch(2019))
    assert kuv("-q", "t", "f").code == 0
    before = (work / "t.kuv").read_bytes()
    make(work, "f", b"changed\n", mtime=calendar.timegm((2020, 1, 1, 0, 0, 0)) + offset)
    r = kuv("-u", "-tt", "01012020", "t", "f")
    if updated:
        assert r.code == 0, r
        assert [line.split(" (")[0] for line in r.stdout.splitlines()] == ["updating: f"]
        with zipfile.ZipFile(work / "t.kuv") as z:
            assert z.read("f") == b"changed\n"
    else:
        assert (r.code, r.stdout) == (12, ""), r
        assert (work / "t.kuv").read_bytes() == before


# --------------------------------------------------------------- -m and 12

@pytest.mark.parametrize("extra,deleted", [
    ([], {"same"}),
    # The file lies before the -t date: it is not in the window, so it stays.
    (["-t", "2021-01-01"], set()),
])
def test_move_with_nothing_to_update_deletes_only_up_to_date_files(kuv, work, extra, deleted):
    make(work, "same", mtime=epoch(2020))
    make(work, "older_file", mtime=epoch(2020))
    make(work, "gone", mtime=epoch(2020))
    assert kuv("-q", "a", "same", "older_file", "gone").code == 0
    before = (work / "a.kuv").read_bytes()
    os.remove(work / "gone")
    os.utime(work / "older_file", (epoch(2019), epoch(2019)))
    r = kuv("-u", "-m", *extra, "a")
    assert (r.code, r.stdout, r.stderr) == (12, "", ""), r
    assert (work / "a.kuv").read_bytes() == before
    left = {p.name for p in work.iterdir()}
    assert left == {"a.kuv", "same", "older_file"} - deleted


# ------------------------------------------------------------ comments (-c)

def test_entry_comments_for_new_replaced_and_named_unchanged_entries(kuv, work):
    for name in ("kept", "unnamed", "changed"):
        make(work, name, mtime=epoch(2020))
    assert kuv("-q", "a", "kept", "unnamed", "changed").code == 0
    make(work, "changed", b"changed\n", mtime=epoch(2021))
    make(work, "new")
    r = kuv("-u", "-c", "a", "kept", "changed", "new", input=b"c-kept\nc-changed\nc-new\n")
    assert r.code == 0, r
    prompts = [line for line in r.stdout.splitlines() if line.startswith("Enter comment")]
    assert prompts == ["Enter comment for kept:", "Enter comment for changed:",
                       "Enter comment for new:"]
    comments = {name: info.comment for name, info in entries(work / "a.kuv").items()}
    assert comments == {"kept": b"c-kept", "unnamed": b"", "changed": b"c-changed",
                        "new": b"c-new"}

    # -u without names selects every entry; none is older, yet each is asked
    # for a comment and the archive is written again.
    r = kuv("-u", "-c", "a", input=b"1\n2\n3\n4\n")
    assert r.code == 0, r
    assert [line for line in r.stdout.splitlines()] == [
        "Enter comment for kept:", "Enter comment for unnamed:", "Enter comment for changed:",
        "Enter comment for new:"]
    comments = {name: info.comment for name, info in entries(work / "a.kuv").items()}
    assert comments == {"kept": b"1", "unnamed": b"2", "changed": b"3", "new": b"4"}


# ------------------------------------------------------------ -R and stdout

def test_recursion_patterns_with_the_archive_on_standard_output(kuv, work):
    """-R scans the tree whether the archive is named or is "-"."""
    make(work, "x.c")
    make(work, "sub/y.c")
    make(work, "sub/z.h")
    assert kuv("-q", "-R", "named", "*.c").code == 0
    r = kuv("-q", "-R", "-", "*.c")
    assert r.code == 0, r
    (work / "out.zip").write_bytes(r.out)
    assert set(entries(work / "out.zip")) == set(entries(work / "named.kuv")) == \
        {"x.c", "sub/y.c"}


# --------------------------------------------------------------------- -o

def test_latest_time_prefers_the_extended_timestamp_when_tz_is_set(kuv, work):
    members = [
        ("a", b"a\n", (2000, 1, 1, 0, 0, 0), epoch(2030)),
        ("b", b"b\n", (2025, 1, 1, 0, 0, 0), None),
        ("dir/", b"", (2040, 1, 1, 0, 0, 0), None),  # directories do not count
    ]
    for tz, expected in ((True, epoch(2030)), (False, calendar.timegm((2025, 1, 1, 0, 0, 0)))):
        write_archive(work / "t.kuv", members)
        r = kuv("-o", "t", env={} if tz else NO_TZ)
        assert r.code == 0, r
        assert os.stat(work / "t.kuv").st_mtime == expected, tz


@pytest.mark.parametrize("args,code,err", [
    # Only directory entries: the archive is written again, and its time is
    # not the directory's.
    (["-o", "dirs"], 0,
     warning("kuv file has only directories, can't make it as old as latest entry")),
    # Nothing to update in a missing archive: the run ends with 12, after
    # saying that the archive cannot be dated.
    (["-u", "-o", "gone"], 12,
     warning("gone.kuv not found or empty")
     + warning("kuv file is empty, can't make it as old as latest entry")),
    # No archive and nothing to date it by.
    (["-o", "gone"], 13, "\nkuv error: Missing or empty kuv file (gone.kuv)\n"),
])
def test_latest_time_without_a_file_entry(kuv, work, args, code, err):
    write_archive(work / "dirs.kuv", [("d/", b"", (2001, 1, 1, 0, 0, 0), None)])
    os.utime(work / "dirs.kuv", (epoch(2010), epoch(2010)))
    r = kuv(*args)
    assert r.code == code, r
    assert r.stderr == err
    mtime = os.stat(work / "dirs.kuv").st_mtime
    if "dirs" in args:
        assert mtime > epoch(2020)
    else:
        assert mtime == epoch(2010)
    assert not (work / "gone.kuv").exists()


def test_latest_time_leaves_standard_output_alone(kuv_exe, work):
    make(work, "f", mtime=epoch(2001))
    with open(work / "out.kuv", "wb") as out:
        p = subprocess.run([str(kuv_exe), "-o", "-", "f"], stdout=out, stderr=subprocess.PIPE,
                           cwd=work, env=clean_env())
    assert p.returncode == 0, p
    assert os.stat(work / "out.kuv").st_mtime > epoch(2020)
    assert set(entries(work / "out.kuv")) == {"f"}
