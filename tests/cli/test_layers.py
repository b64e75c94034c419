"""scripts/check-layers: every #include of src/ follows the arrows of
cmake/layers.txt, the one table the build links the libraries by."""
import subprocess

import pytest

from conftest import ROOT

CHECK = ROOT / "scripts" / "check-layers"
TABLE = ROOT / "cmake" / "layers.txt"


def check(src, table=TABLE):
    return subprocess.run(["/usr/bin/python3", str(CHECK), str(src), str(table)],
                          capture_output=True, text=True, timeout=120)


def tree(tmp_path, name, line):
    """A source tree of one file, `name` under src/, holding `line`."""
    src = tmp_path / "src"
    (src / name).parent.mkdir(parents=True)
    (src / name).write_text("// nothing here\n" + line + "\n")
    return src


def test_the_repository_passes():
    r = subprocess.run(["/usr/bin/python3", str(CHECK)], capture_output=True, text=True,
                       timeout=120)
    assert (r.returncode, r.stdout) == (0, ""), r.stdout


@pytest.mark.parametrize("name,header,allowed", [
    ("archive/a.cpp", "archive/entry.h", True),          # its own folder
    ("archive/a.cpp", "fs/names.h", True),               # one floor down
    ("driver/a.cpp", "common/errors.h", True),           # several floors down
    ("vurt/a.cpp", "archive/record_layout.h", True),     # the one header vurt may use
    ("archive/a.cpp", "driver/run.h", False),            # up
    ("fs/a.h", "select/selection.h", False),             # up
    ("common/a.cpp", "platform/host.h", False),          # the ground floor uses nothing
    ("compress/a.cpp", "fs/names.h", False),             # sideways: no arrow
    ("vurt/a.cpp", "archive/reader.h", False),           # not the header vurt may use
    ("archive/a.cpp", "vurt/vurt_data.h", False),        # a program is no library
], ids=lambda v: str(v))
def test_an_include_follows_the_arrows(tmp_path, name, header, allowed):
    r = check(tree(tmp_path, name, f'#include "{header}"'))
    if allowed:
        assert (r.returncode, r.stdout) == (0, ""), r.stdout
    else:
        folder = name.split("/")[0]
        assert r.returncode == 1
        assert r.stdout == f'{name}:2: {folder} may not include "{header}"\n'


@pytest.mark.parametrize("name,line,message", [
    ("archive/a.cpp", '#include "entry.h"', 'archive/a.cpp:2: include "entry.h" names no folder'),
    ("tools/a.cpp", "", "tools/a.cpp: folder 'tools' has no place in the layers"),
    ("a.cpp", "", "a.cpp: sources live one folder deep under src/"),
])
def test_a_source_out_of_place_fails(tmp_path, name, line, message):
    r = check(tree(tmp_path, name, line))
    assert (r.returncode, r.stdout) == (1, message + "\n")


def test_the_check_reads_its_arrows_from_the_table(tmp_path):
    src = tree(tmp_path, "archive/a.cpp", '#include "select/selection.h"')
    assert check(src).returncode == 1
    # The same include passes under a table in which select lies below archive.
    table = tmp_path / "layers.txt"
    table.write_text("library common\nlibrary select common\nlibrary archive select common\n")
    r = check(src, table)
    assert (r.returncode, r.stdout) == (0, ""), r.stdout


@pytest.mark.parametrize("table,message", [
    ("library common\nlibrary fs common select\nlibrary select common\n",
     "fs may use only library folders listed above it, not 'select'"),
    ("library common\nlibrary fs common\nlibrary fs common\n", "cannot read the line"),
    ("library common\nfolder fs common\n", "cannot read the line"),
    ("library common\nprogram vurt common\nlibrary fs vurt\n",
     "fs may use only library folders listed above it, not 'vurt'"),
], ids=["arrow-up", "folder-twice", "unknown-kind", "arrow-to-program"])
def test_a_table_whose_arrows_do_not_point_down_fails(tmp_path, table, message):
    path = tmp_path / "layers.txt"
    path.write_text("# kind folder uses\n" + table)
    r = check(tree(tmp_path, "common/a.cpp", ""), path)
    assert r.returncode == 1
    assert r.stdout.startswith(f"{path}:") and message in r.stdout, r.stdout
