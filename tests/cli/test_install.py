"""Installing: `cmake --install` and `make install`/`make uninstall` put the
programs, manual pages, completions and licence where Linux tools look for
them, and the Debian package has the right control data, passes lintian, and
installs programs that run."""
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

from conftest import BIN_DIR, ROOT, clean_env

COMPLETIONS = "share/bash-completion/completions"
PLAIN_FILES = {
    "bin/kuv", "bin/kuvsmall", "bin/vurt",
    "share/man/man1/kuv.1", "share/man/man1/kuvsmall.1", "share/man/man1/vurt.1",
    f"{COMPLETIONS}/kuv", f"{COMPLETIONS}/kuvsmall", f"{COMPLETIONS}/vurt",
    "share/zsh/site-functions/_kuv",
    "share/doc/kuv/copyright",
}
DEB_FILES = {
    "usr/bin/kuv", "usr/bin/kuvsmall", "usr/bin/vurt",
    "usr/share/man/man1/kuv.1.gz", "usr/share/man/man1/kuvsmall.1.gz",
    "usr/share/man/man1/vurt.1.gz",
    f"usr/{COMPLETIONS}/kuv", f"usr/{COMPLETIONS}/kuvsmall", f"usr/{COMPLETIONS}/vurt",
    "usr/share/zsh/vendor-completions/_kuv",
    "usr/share/doc/kuv/copyright", "usr/share/doc/kuv/changelog.gz",
}
MANIFEST = BIN_DIR / "install_manifest.txt"


def run(args, **kw):
    env = kw.setdefault("env", clean_env())
    # A make started by these tests is not part of a make that runs them.
    for variable in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
        env.pop(variable, None)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def files_under(root):
    """Relative paths of every file and symbolic link below root."""
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_symlink() or p.is_file()}


@pytest.fixture
def keep_manifest():
    """An install writes BUILD/install_manifest.txt; the user's own one (from
    a real `make install`) is put back afterwards."""
    saved = MANIFEST.read_bytes() if MANIFEST.exists() else None
    yield MANIFEST
    if saved is None:
        MANIFEST.unlink(missing_ok=True)
    else:
        MANIFEST.write_bytes(saved)


def archive_round_trip(bin_dir, work, env):
    """The installed kuv archives and tests (-T starts the installed vurt from
    PATH), the installed vurt extracts; returns the extracted tree."""
    src = work / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_text("alpha\n" * 100)
    (src / "sub" / "b.bin").write_bytes(bytes(range(256)) * 40)
    r = run([bin_dir / "kuv", "-rT", "arch", "src"], cwd=work, env=env)
    assert r.returncode == 0, r
    assert "test of arch.kuv OK" in r.stdout
    for exe in ("kuv", "kuvsmall"):
        r = run([bin_dir / exe, "-T", "arch"], cwd=work, env=env)
        assert r.returncode == 0, r
    r = run([bin_dir / "vurt", "-qd", "out", "arch.kuv"], cwd=work, env=env)
    assert r.returncode == 0, r
    assert (work / "out/src/a.txt").read_text() == "alpha\n" * 100
    assert (work / "out/src/sub/b.bin").read_bytes() == bytes(range(256)) * 40


def licence_lines():
    r = run([BIN_DIR / "kuv", "-L"])
    assert r.returncode == 0
    return [line for line in r.stdout.splitlines() if line.strip()]


def test_cmake_install_puts_every_file_in_place(tmp_path, keep_manifest):
    prefix = tmp_path / "p"
    r = run(["cmake", "--install", BIN_DIR, "--prefix", prefix])
    assert r.returncode == 0, r.stderr
    assert files_under(prefix) == PLAIN_FILES
    assert set(keep_manifest.read_text().split()) == {str(prefix / f) for f in PLAIN_FILES}

    for exe in ("kuv", "kuvsmall", "vurt"):
        assert os.access(prefix / "bin" / exe, os.X_OK)
    man1 = prefix / "share/man/man1"
    assert (man1 / "kuv.1").read_bytes() == (ROOT / "docs/kuv.1").read_bytes()
    assert (man1 / "vurt.1").read_bytes() == (ROOT / "docs/vurt.1").read_bytes()
    assert (man1 / "kuvsmall.1").resolve() == (man1 / "kuv.1").resolve()
    comp = prefix / COMPLETIONS
    for name in ("kuvsmall", "vurt"):
        assert (comp / name).resolve() == (comp / "kuv").resolve()
    assert (comp / "kuv").read_bytes() == (ROOT / "completions/kuv.bash").read_bytes()
    copyright_text = (prefix / "share/doc/kuv/copyright").read_text()
    for line in licence_lines():
        assert line in copyright_text

    # What a user does next: the programs from PATH.
    env = clean_env(PATH=f"{prefix / 'bin'}:/usr/bin:/bin")
    archive_round_trip(prefix / "bin", tmp_path, env)


@pytest.mark.parametrize("where", ["home", "xdg"])
def test_shells_find_the_installed_completions(tmp_path, keep_manifest, where):
    # An install to ~/.local is found as it is; any other prefix through
    # XDG_DATA_DIRS.
    home = tmp_path / "home"
    prefix = home / ".local" if where == "home" else tmp_path / "p"
    assert run(["cmake", "--install", BIN_DIR, "--prefix", prefix]).returncode == 0
    env = clean_env(PATH=f"{prefix / 'bin'}:/usr/bin:/bin", HOME=str(home))
    for variable in ("XDG_DATA_HOME", "XDG_DATA_DIRS", "BASH_COMPLETION_USER_DIR"):
        env.pop(variable, None)
    if where == "xdg":
        env["XDG_DATA_DIRS"] = f"{prefix / 'share'}:/usr/local/share:/usr/share"
    # bash-completion loads a command's completion on first use.
    script = ("source /usr/share/bash-completion/bash_completion; "
              "for c in kuv kuvsmall vurt; do __load_completion $c; complete -p $c; done")
    r = run(["bash", "--norc", "-c", script], env=env)
    assert r.stdout.splitlines() == ["complete -F _kuv kuv", "complete -F _kuv kuvsmall",
                                     "complete -F _vurt vurt"], r
    # What a user does next: the pages through man, found beside bin on PATH.
    for page in ("kuv", "kuvsmall", "vurt"):
        r = run(["man", "-w", page], env=env)
        assert r.returncode == 0 and r.stdout.startswith(str(prefix / "share/man/man1")), r
    script = (f"fpath=({prefix / 'share/zsh/site-functions'} $fpath); autoload -Uz compinit; "
              f"compinit -u -d {tmp_path / 'zcompdump'}; print -r -- $_comps[kuv] "
              "$_comps[kuvsmall] $_comps[vurt]")
    r = run(["zsh", "-fc", script], env=env)
    assert r.stdout.split() == ["_kuv", "_kuv", "_kuv"], r


def test_make_install_honours_destdir_and_make_uninstall_removes_it(tmp_path, keep_manifest):
    dest, prefix = tmp_path / "dest", "/opt/kuv-test"
    make = ["make", "-s", "-C", ROOT, f"BUILD={BIN_DIR}"]
    # "-o programs": the build is there already; only the install step runs.
    r = run(make + ["-o", "programs", "install", f"PREFIX={prefix}", f"DESTDIR={dest}"])
    assert r.returncode == 0, r
    root = dest / prefix.lstrip("/")
    assert files_under(root) == PLAIN_FILES
    assert files_under(dest) == {f"{prefix.lstrip('/')}/{f}" for f in PLAIN_FILES}
    assert not pathlib.Path(prefix).exists()

    (root / "share/man/man1/local-note.1").write_text("not ours\n")
    r = run(make + ["uninstall", f"DESTDIR={dest}"])
    assert r.returncode == 0, r
    assert files_under(dest) == {f"{prefix.lstrip('/')}/share/man/man1/local-note.1"}
    assert not (root / "share/doc/kuv").exists()
    # Nothing left to remove: a second run removes nothing and still succeeds.
    r = run(make + ["uninstall", f"DESTDIR={dest}"])
    assert r.returncode == 0 and "0 files removed" in r.stdout


def test_make_demo_and_install_build_only_the_programs():
    # The target they build...
    r = run(["make", "-n", "-C", ROOT, "BUILD=somewhere", "demo", "install"])
    builds = [line for line in r.stdout.splitlines() if "cmake --build" in line]
    assert builds and all(line.endswith("--target kuv_installables") for line in builds), builds
    # ...depends on no test executable.
    if not (BIN_DIR / "build.ninja").exists():
        pytest.skip("the build does not use ninja")
    r = run(["ninja", "-C", BIN_DIR, "-t", "inputs", "kuv_installables"])
    inputs = r.stdout.split()
    assert r.returncode == 0 and "kuv" in {pathlib.Path(i).name for i in inputs}, r
    assert not [i for i in inputs if i.startswith("tests/") or "/tests/" in i], inputs


def test_uninstall_without_an_install_says_so(tmp_path):
    r = run(["bash", ROOT / "scripts/uninstall", tmp_path / "install_manifest.txt"])
    assert r.returncode == 1 and "nothing was installed" in r.stderr


# ------------------------------------------------------------ the package

@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = run(["cpack", "-G", "DEB", "--config", BIN_DIR / "CPackConfig.cmake", "-B", out],
            cwd=BIN_DIR)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("kuv_*.deb"))
    assert len(debs) == 1, r.stdout
    return debs[0]


def control_field(deb, name):
    r = run(["dpkg-deb", "-f", deb, name])
    assert r.returncode == 0, r
    return r.stdout.strip()


def needed_libraries(binary):
    r = run(["objdump", "-p", binary])
    return re.findall(r"^\s*NEEDED\s+(\S+)$", r.stdout, re.M)


def test_package_control_data(deb):
    version = re.search(r"This is Kuv (\S+) \(", run([BIN_DIR / "kuv", "--version"]).stdout)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    assert control_field(deb, "Package") == "kuv"
    assert control_field(deb, "Version") == version.group(1)
    assert control_field(deb, "Architecture") == arch
    assert deb.name == f"kuv_{version.group(1)}_{arch}.deb"
    # Every library the programs need comes from a package the package
    # depends on.
    depends = {d.strip().split()[0] for d in control_field(deb, "Depends").split(",")}
    libraries = {lib for exe in ("kuv", "kuvsmall", "vurt")
                 for lib in needed_libraries(BIN_DIR / exe)}
    assert "libc.so.6" in libraries
    owners = run(["dpkg", "-S", *(f"*/{lib}" for lib in sorted(libraries))]).stdout
    for lib in libraries:
        packages = {line.split(":")[0] for line in owners.splitlines()
                    if line.endswith(f"/{lib}")}
        assert packages & depends, (lib, packages, depends)
    assert "zlib1g" in depends  # vurt inflates with zlib


def test_package_contents(deb, tmp_path):
    r = run(["dpkg-deb", "-x", deb, tmp_path])
    assert r.returncode == 0, r
    assert files_under(tmp_path) == DEB_FILES
    man1 = tmp_path / "usr/share/man/man1"
    for page in ("kuv", "vurt"):
        with gzip.open(man1 / f"{page}.1.gz") as f:
            assert f.read() == (ROOT / f"docs/{page}.1").read_bytes()
    assert os.readlink(man1 / "kuvsmall.1.gz") == "kuv.1.gz"
    copyright_text = (tmp_path / "usr/share/doc/kuv/copyright").read_text()
    assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/")
    for line in licence_lines():
        assert line in copyright_text
    r = run(["dpkg-deb", "-c", deb])
    assert all(" root/root " in line for line in r.stdout.splitlines()), r.stdout


def test_lintian_finds_no_errors(deb):
    r = run(["lintian", "--fail-on", "error", deb])
    assert r.returncode == 0, r.stdout + r.stderr
    assert not re.search(r"^E: ", r.stdout, re.M), r.stdout


def test_installed_package_runs_from_a_scratch_root(deb, tmp_path):
    root = tmp_path / "root"
    assert run(["dpkg", "-x", deb, root]).returncode == 0
    usr_bin = root / "usr/bin"
    env = clean_env(PATH=f"{usr_bin}:/usr/bin:/bin")
    work = tmp_path / "work"
    work.mkdir()
    archive_round_trip(usr_bin, work, env)
    with zipfile.ZipFile(work / "arch.kuv") as z:
        assert z.testzip() is None
    for exe, want in (("kuv", "This is Kuv "), ("vurt", "vurt ")):
        r = run([usr_bin / exe, "--version"], env=env)
        assert r.returncode == 0 and want in r.stdout, r
