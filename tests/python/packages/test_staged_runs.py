"""The staged outputs of every archive that carries the package's node staging, the Spark
revisions' included (whose nodes cannot run beside each other in one test process: their engine
is one session): a node staged by the archive's own `staged_node`, and an output staged by its
`Outputs`, run twice together over 200 dead runs' temporaries (`concurrent_runs`), both succeed
and publish the whole output; a run keeps a live run's temporary and removes the dead ones'. A
node's scratch folder is the run's own alike, and nothing of it stays.
The SQLite revisions' room nodes run so through their scripts too (lookalike/test_lookalike_rooms.py,
lookalike/test_lookalike_computes.py, media_insights/test_mi_package_fail_closed.py)."""
import importlib
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from concurrent_runs import assert_only_dead_runs_are_removed, assert_pairs_keep_each_other  # noqa: E402
from sandbox import ARCHIVES, imported_package  # noqa: E402

# The archives whose package is `kx_media_dcr` at the top (the older lookalike packages, under a
# folder of their version, run their room nodes in lookalike/test_lookalike_rooms.py).
STAGING = sorted(str(path.relative_to(ARCHIVES)) for path in ARCHIVES.glob("*/*.tar.gz")
                 if "kx_media_dcr/node_failures.py" in tarfile.open(path).getnames())
REFERENCE = ["report.json", "scores", "scores/part-00000.csv"]


def _imported(archive, tmp_path):
    """The archive's package imported (`imported_package`) below `tmp_path`; the data lab's with
    its platform's API, which it imports."""
    if archive.startswith("data_lab/"):
        with tarfile.open(ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz") as api:
            api.extractall(tmp_path / "package", filter="data")
    return imported_package(ARCHIVES / archive, tmp_path / "package")


def _node(output_dir):
    """Writes a report and a folder of parts, as a node does."""
    (Path(output_dir) / "scores").mkdir()
    (Path(output_dir) / "scores" / "part-00000.csv").write_text("u1,0.5\n")
    (Path(output_dir) / "report.json").write_text("{}")


def _working(output_dir, temp_dir):
    """Writes its working files under one fixed name in its scratch folder, as a Spark write
    stages a dataset, then what `_node` writes: two runs given one scratch folder fail each other
    unless each has a folder of its own."""
    (Path(temp_dir) / "segments.parquet").mkdir()
    (Path(temp_dir) / "segments.parquet" / "part-00000.parquet").write_text("u1")
    _node(output_dir)


@pytest.mark.parametrize("archive", STAGING)
def test_staged_runs_of_every_archive_keep_each_others_files(tmp_path, archive):
    assert len(STAGING) >= 10, STAGING
    with _imported(archive, tmp_path):
        strict_input = importlib.import_module("kx_media_dcr.strict_input")
        output = tmp_path / "output"
        output.mkdir()
        staged = strict_input.staged_node(_node)

        def run():
            staged(output_dir=str(output))
            return subprocess.CompletedProcess([], 0)

        prefix = strict_input.temporary_prefix(str(output / "output"))
        assert_pairs_keep_each_other(run, output, prefix, REFERENCE, pairs=4, as_folder=True)
        assert_only_dead_runs_are_removed(run, output, prefix, REFERENCE, as_folder=True)

        def copy():
            with strict_input.fail_closed([]) as written:
                Path(written.stage(str(output / "report.json"))).write_text("{}")
            return subprocess.CompletedProcess([], 0)

        prefix = strict_input.temporary_prefix(str(output / "report.json"))
        assert_pairs_keep_each_other(copy, output, prefix, ["report.json"], pairs=2)
        assert_only_dead_runs_are_removed(copy, output, prefix, ["report.json"])

        # A node's scratch folder is one of the run's own inside the one it is given (which the
        # runs in one root share), gone when the node ends, and the dead runs' go too.
        scratch = tmp_path / "scratch"
        staged_work = strict_input.staged_node(_working)

        def work():
            staged_work(output_dir=str(output), temp_dir=str(scratch))
            return subprocess.CompletedProcess([], 0)

        prefix = strict_input.temporary_prefix(str(scratch / "scratch"))
        assert_pairs_keep_each_other(work, scratch, prefix, [], pairs=2, as_folder=True)
        assert_only_dead_runs_are_removed(work, scratch, prefix, [], as_folder=True)


def _outcome(output_dir, outcome):
    """Writes what a node of that `outcome` publishes: a report that says which run wrote it, a
    folder of parts and a dataset of that run's."""
    (Path(output_dir) / "scores").mkdir()
    (Path(output_dir) / "scores" / "part-00000.csv").write_text(f"{outcome},0.5\n")
    (Path(output_dir) / "report.json").write_text(f'{{"run": "{outcome}"}}')
    (Path(output_dir) / "dataset.csv").write_text(f"{outcome}\n")


@pytest.mark.parametrize("archive", STAGING)
def test_a_rerun_of_another_outcome_killed_at_any_write_leaves_one_runs_files(tmp_path, archive):
    """A node rerun over an earlier run's output with another outcome, through the archive's own
    `staged_node` and its `Outputs`, killed right after each of its writes (`node_kills`): what
    stands is one run's files, never the new report beside the earlier run's parts or dataset;
    run through, an output staged by `Outputs` that this outcome does not write is gone too."""
    from node_kills import assert_every_kill_leaves_one_run

    with _imported(archive, tmp_path):
        strict_input = importlib.import_module("kx_media_dcr.strict_input")
        output = tmp_path / "output"
        output.mkdir()
        staged = strict_input.staged_node(_outcome)

        def node(outcome):
            def run():
                staged(output_dir=str(output), outcome=outcome)
                return subprocess.CompletedProcess([], 0)
            return run

        assert assert_every_kill_leaves_one_run(node("passed"), node("failed"), output) >= 4

        def outputs(outcome):
            def run():
                with strict_input.fail_closed([]) as written:
                    Path(written.stage(str(output / "report.json"))).write_text(f'{{"run": "{outcome}"}}')
                    dataset = written.stage(str(output / "dataset.csv"))
                    if outcome == "passed":
                        Path(dataset).write_text("u1\n")
                return subprocess.CompletedProcess([], 0)
            return run

        assert assert_every_kill_leaves_one_run(outputs("passed"), outputs("failed"), output) >= 2
