"""The long words --help and --version, and "--" that ends the options, for
kuv (both builds) and vurt."""
import re
import zipfile

import pytest

from conftest import BIN_DIR, clean_env, run_prog


def entry_names(path):
    with zipfile.ZipFile(path) as z:
        return sorted(z.namelist())


@pytest.mark.parametrize("env", [{}, {"KUVOPT": "-d"}, {"KUV": "-9q"}])
def test_help_is_the_help_screen_whatever_the_default_options(kuv, work, env):
    want = kuv("-h")
    assert want.code == 0 and want.stdout.startswith("Copyright")
    # Standard input a pipe with data, standard output a pipe: still the
    # screen, and nothing is archived.
    got = kuv("--help", input=b"data", env=env)
    assert (got.code, got.out, got.err) == (0, want.out, b"")
    assert list(work.iterdir()) == []


def test_version_shows_the_version_screen_on_a_pipe(kuv, work):
    r = kuv("--version", input=b"data", env={"KUVOPT": "-9"})
    assert r.code == 0 and r.err == b""
    lines = r.stdout.splitlines()
    assert lines[2].startswith("This is Kuv 2.3 (")
    assert "Kuv special compilation options:" in lines
    assert ("\tSMALL_MEM" in lines) == (kuv.exe.name == "kuvsmall")
    assert lines[-2:] == ["             KUV:  [none]", "          KUVOPT:  -9"]
    assert list(work.iterdir()) == []


@pytest.mark.parametrize("args", [["--help", "arch", "a.txt"], ["--version", "-d", "arch"]])
def test_a_long_word_first_ends_the_run_before_the_rest(kuv, work, args):
    (work / "a.txt").write_text("a\n")
    r = kuv(*args)
    assert r.code == 0 and r.out
    assert sorted(p.name for p in work.iterdir()) == ["a.txt"]


@pytest.mark.parametrize("args", [
    ["arch", "--help"],          # not first: an option word like any other
    ["arch", "a.txt", "--version"],
    ["--verbose", "arch", "a.txt"],
    ["--hel", "arch"],
    ["--HELP"],
])
def test_other_long_words_are_option_letters_and_fail(kuv, work, args):
    (work / "a.txt").write_text("a\n")
    r = kuv(*args)
    assert r.code == 16
    assert "no such option: -" in r.stderr
    assert sorted(p.name for p in work.iterdir()) == ["a.txt"]


@pytest.fixture
def dash_files(work):
    for name in ["-x.txt", "-d", "a.txt", "-"]:
        (work / name).write_text(f"data of {name}\n")
    return work


def test_names_after_double_dash_are_files(kuv, dash_files):
    r = kuv("arch", "--", "-x.txt", "-d", "a.txt")
    assert r.code == 0, r
    assert entry_names(dash_files / "arch.kuv") == ["-d", "-x.txt", "a.txt"]
    with zipfile.ZipFile(dash_files / "arch.kuv") as z:
        assert z.read("-x.txt") == b"data of -x.txt\n"


def test_without_double_dash_such_a_name_is_an_option_word(kuv, dash_files):
    r = kuv("arch", "-x.txt")
    assert r.code == 16 and "no such option: ." in r.stderr
    assert not (dash_files / "arch.kuv").exists()


def test_archive_name_after_double_dash(kuv, dash_files):
    r = kuv("--", "-arch", "a.txt")
    assert r.code == 0, r
    assert entry_names(dash_files / "-arch.kuv") == ["a.txt"]


def test_lone_dash_after_double_dash_is_still_standard_input(kuv, dash_files):
    r = kuv("arch", "--", "-", input=b"from stdin\n")
    assert r.code == 0, r
    with zipfile.ZipFile(dash_files / "arch.kuv") as z:
        assert z.namelist() == ["-"]
        assert z.read("-") == b"from stdin\n"


@pytest.mark.parametrize("action", ["-u", "-f", "-d"])
def test_double_dash_with_the_other_actions(kuv, dash_files, action):
    assert kuv("arch", "--", "-x.txt", "a.txt").code == 0
    (dash_files / "-x.txt").write_text("changed, and longer than before\n")
    import os
    os.utime(dash_files / "-x.txt", (2_000_000_000, 2_000_000_000))
    r = kuv(action, "arch", "--", "-x.txt")
    assert r.code == 0, r
    with zipfile.ZipFile(dash_files / "arch.kuv") as z:
        if action == "-d":
            assert z.namelist() == ["a.txt"]
        else:
            assert z.read("-x.txt") == b"changed, and longer than before\n"


def test_exclude_pattern_after_double_dash(kuv, dash_files):
    (dash_files / "-").unlink()
    r = kuv("-r", "arch", ".", "-x", "--", "-x.txt")
    assert r.code == 0, r
    assert entry_names(dash_files / "arch.kuv") == ["-d", "a.txt"]
    # The same pattern without "--" is an option word and fails.
    r = kuv("-r", "arch2", ".", "-x", "-x.txt")
    assert r.code == 16


# ------------------------------------------------------------------- vurt

def vurt(work, *args):
    return run_prog(BIN_DIR / "vurt", list(args), work, env=clean_env())


@pytest.mark.parametrize("args", [["--version"], ["-v"], ["-qv"], ["-v", "missing.kuv"]])
def test_vurt_version(work, args):
    r = vurt(work, *args)
    assert r.code == 0 and r.err == b""
    m = re.match(r"vurt (\S+),", r.stdout)
    kuv_version = run_prog(BIN_DIR / "kuv", ["--version"], work)
    assert m and f"This is Kuv {m.group(1)} (" in kuv_version.stdout
    assert "Compiled with " in r.stdout


def test_vurt_help(work):
    want = vurt(work, "-h")
    got = vurt(work, "--help")
    assert (got.code, got.out) == (0, want.out)
    assert "--version" in got.stdout and "-v " in got.stdout


@pytest.mark.parametrize("args", [["x.kuv", "--help"], ["--verbose"], ["--helpx"]])
def test_vurt_other_long_words_are_usage_errors(work, args):
    r = vurt(work, *args)
    assert r.code == 10
    assert "unknown option --" in r.stderr


def test_vurt_double_dash_names_an_archive_and_entries(kuv, dash_files):
    assert kuv("--", "-arch", "-x.txt", "a.txt").code == 0
    r = vurt(dash_files, "-d", "out", "--", "-arch.kuv", "-x.txt")
    assert r.code == 0, r
    assert sorted(p.name for p in (dash_files / "out").iterdir()) == ["-x.txt"]
