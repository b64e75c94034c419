"""The recovery bench on its small set: every archive that kuv -FF repairs
passes vurt, Python's zipfile and 7-Zip, keeps only the files' own bytes,
says when data were lost, and gets back at least what a plain walk over the
local headers gets back."""
import importlib.util
import pathlib

from conftest import BIN_DIR, ROOT

spec = importlib.util.spec_from_file_location("recovery_bench", ROOT / "bench" / "recovery.py")
recovery_bench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(recovery_bench)


def test_full_repair_of_damaged_archives_of_every_writer(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    files = recovery_bench.small_set(src)
    rows, problems = recovery_bench.bench(BIN_DIR, files, src, tmp_path)
    assert problems == []
    assert len(rows) >= 4 * len(recovery_bench.DAMAGE)
    for maker, kind, whole, part, walk, code in rows:
        assert whole >= walk, (maker, kind, whole, walk)
        assert code in (0, 3), (maker, kind, code)
    # The damage that leaves every entry whole elsewhere costs nothing.
    assert all(r[2] == len(files) and r[5] == 0 for r in rows if r[1] == "directory lost")
    # Cut archives keep a prefix of the entry that was cut.
    assert sum(r[3] for r in rows if r[1].endswith("%")) > 0
