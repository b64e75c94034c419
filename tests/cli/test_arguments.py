"""Command-line errors, default options from KUVOPT/KUV, and the option
letters whose effect shows in the archive."""
import os
import pty
import select
import signal
import subprocess
import zipfile

import pytest

from conftest import clean_env
from process_wait import wait_until_reading_stdin


def error_line(detail):
    return f"\nkuv error: Invalid command arguments ({detail})\n"


# (arguments, detail of the error); "f", "-dash-file", "--file" and "-ff"
# exist in the working directory.
ARGUMENT_ERRORS = [
    (["-d", "-u", "a"], "specify just one action"),
    (["-fu", "a"], "specify just one action"),
    (["-r", "-R", "a"], "do not specify both -r and -R"),
    (["-R", "-r", "a"], "do not specify both -r and -R"),
    (["-w", "a"], "no such option: w"),
    (["-9w", "a", "f"], "no such option: w"),
    (["-x", "a", "f"], "use -x or -i after name of kuvfile"),
    (["-i", "a", "f"], "use -x or -i after name of kuvfile"),
    (["a", "-b", "."], "use -b before kuv file name"),
    (["a", "-P"], "use -P before kuv file name"),
    (["-P", "a"], "encryption not supported"),
    (["-e", "a", "f"], "encryption not supported"),
    (["-t", "2020-01-01", "-t", "2020-01-02", "a"], "can only have one -t"),
    (["-tt", "2020-01-01", "-tt", "2020-01-02", "a"], "can only have one -tt"),
    (["-t", "13012020", "a"], "invalid date entered for -t option"),
    (["-tt", "2020-01-32", "a"], "invalid date entered for -tt option"),
    (["-t", "yesterday", "a"], "invalid date entered for -t option"),
    (["-b", "-"], "invalid path"),
    (["-t", "-"], "invalid time"),
    (["-b"], "missing argument for -b or -P"),
    (["a", "f", "-t"], "missing date for -t"),
    (["a", "f", "-tt"], "missing date for -tt"),
    (["a", "-x", "f"], "nothing to select from"),
    (["-d", "a", "-i", "f"], "nothing to select from"),
    (["a", "f", "-n"], "missing suffix list"),
    (["-@", "-"], "can't use - and -@ together"),
    (["-", "-@"], "can't use - and -@ together"),
    (["-@"], "can't use - and -@ together"),
    (["a", "f", "-", "-@"], "can't use - and -@ together"),
    (["a", "-@", "-"], "can't use - and -@ together"),
    (["-@", "a", "-"], "can't use - and -@ together"),
    # -@ while a date is awaited takes effect after the date, with the same test.
    (["a", "-", "-t", "-@", "2000-01-01"], "can't use - and -@ together"),
    (["-", "-t", "-@", "2000-01-01", "f"], "can't use - and -@ together"),
    (["-d", "-", "f"], "can't use -d,-f,-u or -g on stdout\n"),
    (["-u", "-", "f"], "can't use -d,-f,-u or -g on stdout\n"),
    (["-g", "-", "f"], "can't use -d,-f,-u or -g on stdout\n"),
    # A word of two dashes is named whole: no letter of it is an option.
    (["--recursive", "a", "f"], "no such option: --recursive"),
    (["a", "f", "--update"], "no such option: --update"),
    # A word that names an existing file was meant as a name.
    (["a", "-dash-file"], "no such option: a; -dash-file is a file: "
                          "put -- before names that begin with '-'"),
    (["a", "--file"], "no such option: --file; --file is a file: "
                      "put -- before names that begin with '-'"),
    (["a", "-ff"], "specify just one action; -ff is a file: "
                   "put -- before names that begin with '-'"),
]


@pytest.mark.parametrize("args,detail", ARGUMENT_ERRORS,
                         ids=[" ".join(a) for a, _ in ARGUMENT_ERRORS])
def test_argument_error(kuv, work, args, detail):
    for name in ("f", "-dash-file", "--file", "-ff"):
        (work / name).write_bytes(b"data\n")
    r = kuv(*args)
    assert r.code == 16, r
    assert r.stderr == error_line(detail)
    assert not (work / "a.kuv").exists()


def test_trailing_date_option_keeps_the_archive(kuv, work):
    """A -t without its date is an error; it never turns into a run that
    writes the archive to standard output."""
    (work / "f").write_bytes(b"data\n")
    assert kuv("a", "f").code == 0
    before = (work / "a.kuv").read_bytes()
    r = kuv("-u", "a", "-t")
    assert r.code == 16, r
    assert r.stderr == error_line("missing date for -t")
    assert r.out == b""
    assert (work / "a.kuv").read_bytes() == before


def test_unknown_letter_after_a_long_word(kuv, work):
    r = kuv("-" + "9" * 3000 + "w", "a")
    assert r.code == 16
    assert r.stderr == error_line("no such option: w")


def test_test_option_is_dropped_on_standard_output(kuv, work):
    (work / "f").write_bytes(b"data\n")
    r = kuv("-T", "-", "f")
    assert r.code == 0, r
    assert r.stderr.split("\n")[0] == "\tkuv warning: can't use -T on stdout, -T ignored"
    (work / "out.zip").write_bytes(r.out)
    with zipfile.ZipFile(work / "out.zip") as z:
        assert z.read("f") == b"data\n"


def test_kuvopt_action_collides_with_command_line(kuv, work):
    (work / "f").write_bytes(b"data\n")
    r = kuv("-d", "a", "f", env={"KUVOPT": "-u"})
    assert r.code == 16
    assert r.stderr == error_line("specify just one action")


@pytest.mark.parametrize("env,detail", [
    ({"KUV": "-w"}, "no such option: w"),
    ({"KUVOPT": "-x", "KUV": "-w"}, "use -x or -i after name of kuvfile"),
    ({"KUVOPT": "   ", "KUV": "-w"}, "no such option: w"),
])
def test_kuvopt_is_used_before_kuv(kuv, work, env, detail):
    r = kuv("a", "f", env=env)
    assert r.code == 16
    assert r.stderr == error_line(detail)


def test_command_line_overrides_default_options(kuv, work):
    # Suffixes of the default list are stored below level 9; -9 drops the list.
    (work / "t.zoo").write_bytes(b"compressible text " * 400)
    r = kuv("-q", "one", "t.zoo", env={"KUVOPT": "-9"})
    assert r.code == 0, r
    r = kuv("-q", "-1", "two", "t.zoo", env={"KUVOPT": "-9"})
    assert r.code == 0, r
    with zipfile.ZipFile(work / "one.kuv") as z:
        assert z.getinfo("t.zoo").compress_type == zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(work / "two.kuv") as z:
        assert z.getinfo("t.zoo").compress_type == zipfile.ZIP_STORED
        assert z.read("t.zoo") == b"compressible text " * 400


def test_suffix_list_and_store_only(kuv, work):
    text = b"compressible text " * 400
    (work / "t.gz").write_bytes(text)
    (work / "t.txt").write_bytes(text)
    assert kuv("-q", "-n", ".gz", "a", "t.gz", "t.txt").code == 0
    assert kuv("-q", "-0", "-9", "b", "t.txt").code == 0
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.getinfo("t.gz").compress_type == zipfile.ZIP_STORED
        assert z.getinfo("t.txt").compress_type == zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(work / "b.kuv") as z:
        assert z.getinfo("t.txt").compress_type == zipfile.ZIP_STORED


def test_names_from_standard_input(kuv, work):
    for name in ("f1", "f2", "f3"):
        (work / name).write_bytes(name.encode())
    r = kuv("-q", "-@", "a", input=b"f1\nf3\n")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert sorted(z.namelist()) == ["f1", "f3"]
    # After the archive name the names are read at once.
    r = kuv("-q", "b", "f2", "-@", input=b"f1\n")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "b.kuv") as z:
        assert sorted(z.namelist()) == ["f1", "f2"]


@pytest.mark.parametrize("action", [[], ["-u"], ["-f"]])
def test_dash_among_names_from_standard_input(kuv, work, action):
    """A "-" read for -@ would stand for standard input, which holds the names."""
    (work / "f").write_bytes(b"data\n")
    assert kuv("-q", "a", "f").code == 0
    before = (work / "a.kuv").read_bytes()
    r = kuv(*action, "a", "-@", input=b"f\n-\n")
    assert r.code == 16, r
    assert r.stderr == error_line("can't use - and -@ together")
    assert (work / "a.kuv").read_bytes() == before


def test_dash_among_names_to_delete(kuv, work):
    (work / "f").write_bytes(b"data\n")
    assert kuv("-q", "a", "f", input=b"x").code == 0
    assert kuv("-q", "a", "-", input=b"x").code == 0
    r = kuv("-d", "a", "-@", input=b"-\n")
    assert r.code == 0, r
    assert r.stdout == "deleting: -\n"
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == ["f"]


def test_names_from_standard_input_with_patterns(kuv, work):
    """Names read for -@ are names to select from: patterns filter them."""
    for name in ("keep.c", "drop.o"):
        (work / name).write_bytes(b"x")
    r = kuv("-q", "-@", "a", "-x", "*.o", input=b"keep.c\ndrop.o\n")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == ["keep.c"]


def test_names_from_standard_input_while_a_date_waits(kuv, work):
    (work / "f1").write_bytes(b"x")
    r = kuv("-q", "a", "-t", "-@", "2000-01-01", input=b"f1\n")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == ["f1"]


def test_interrupt_while_reading_names_is_not_the_end_of_the_list(kuv_exe, work):
    (work / "f1").write_bytes(b"x")
    proc = subprocess.Popen([str(kuv_exe), "a", "-@"], cwd=work, env=clean_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(b"f1\n")
    proc.stdin.flush()
    wait_until_reading_stdin(proc.pid)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    proc.stdin.close()
    assert proc.returncode == 9
    assert err.decode().endswith("\nkuv error: Interrupted (aborting)\n")
    assert os.listdir(work) == ["f1"]


def test_patterns_from_a_list_on_a_pipe(kuv, work):
    for name in ("keep.c", "drop.o", "also.o"):
        (work / name).write_bytes(b"x")
    r = kuv("-q", "a", "keep.c", "drop.o", "also.o", "-x@/dev/stdin", input=b"*.o\n")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == ["keep.c"]


def test_missing_list_file(kuv, work):
    (work / "f").write_bytes(b"x")
    r = kuv("a", "f", "-x@nosuch.lst")
    assert r.code == 18
    lines = r.stderr.split("\n")
    assert lines[0].startswith("kuv I/O error: ")
    assert lines[1:] == ["", "kuv error: File not found or no read permission (nosuch.lst)", ""]


def test_archive_to_terminal_is_refused(kuv_exe, work):
    """With standard output on a terminal, "-" as the archive is refused."""
    (work / "f").write_bytes(b"x")
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(kuv_exe), "-", "f"], stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE, cwd=work, env=clean_env())
    os.close(slave)
    out = b""
    while select.select([master], [], [], 30)[0]:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
    os.close(master)
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=30) == 16
    assert out == b""
    assert err == error_line("cannot write kuv file to terminal")
