"""Runs of one Spark node started together in one container root (its input, output, tmp and
scratch folders shared, as when a worker starts several runs of a node in one root): each run
must succeed with the result a lone run gives, none failing another (an engine's write of one
run never meets another's working files, nor is told as another fault), and once they are over
nothing is left beside the output: no run's scratch folder, temporary or lock, in the output
folder or the scratch folder.

The runs share the test process's one Spark session: each is a child forked from the test
process (`concurrent_runs.together`) that talks to the session's engine over connections of its
own (`suite_spark.own_connection`), so that the runs' jobs run in one engine at once. Their
writes meet wherever two runs name one path, as those of runs with engines of their own do; and
each run's engine is started in a working folder of the run's own (`engine_folders`, from what
the stand-in of the platform's Spark helper logs), where an engine of its own would write."""
import json
import os
from pathlib import Path
from typing import Callable, Dict, List

import suite_spark
from concurrent_runs import entries, together

# The file the stand-in of the platform's Spark helper logs each session it opens to.
SESSION_LOG = "STAND_IN_SPARK_LOG"
# Runs started together in one root, and how many times.
RUNS = 3
ROUNDS = 1


def _emptied(folder: Path) -> None:
    import shutil

    shutil.rmtree(folder)
    folder.mkdir()


def published(output: Path) -> Dict[str, object]:
    """What a node published in `output`, by its entry: a dataset (a folder of Parquet part
    files, named by the writer afresh each run) as its sorted rows; a JSON document as its
    value; a timing report as its scopes (its times differ from run to run); another file as
    its bytes. Hidden entries are left out (`assert_runs_in_one_root_agree` finds them)."""
    import pyarrow.parquet as pq

    found: Dict[str, object] = {}
    for entry in sorted(output.iterdir()):
        if entry.name.startswith("."):
            continue
        if entry.is_dir():
            table = pq.read_table(entry)
            found[entry.name] = sorted(zip(*(map(repr, column.to_pylist()) for column in table.columns)))
        elif entry.suffix == ".json":
            found[entry.name] = json.loads(entry.read_text())
        elif entry.read_bytes().startswith(b"scope,"):
            found[entry.name] = [line.split(",")[0] for line in entry.read_text().splitlines()]
        else:
            found[entry.name] = entry.read_bytes()
    return found


def _hidden(folder: Path, published: Callable[[str], bool] = lambda name: False) -> List[str]:
    """The hidden entries below `folder`, but those `published(name)` says the node publishes."""
    return [name for name in entries(folder)
            if any(part.startswith(".") for part in Path(name).parts) and not published(name)]


def engine_folders(log: Path, root: Path, runs: int) -> List[str]:
    """The working folders that the `runs` runs' engines were started with, as the stand-in of the
    platform's Spark helper logged them in `log` (its folder, and the local folder the settings
    give where they give one): one for each run, a folder of its own inside the root's scratch
    folder, never the scratch folder itself nor another run's, and gone once its run is over."""
    sessions = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    assert len(sessions) == runs, f"{len(sessions)} engine sessions for {runs} runs"
    scratch = str(root / "scratch") + "/"
    folders = []
    for session in sessions:
        local = dict(session.get("config") or []).get("spark.local.dir", session["working_dir"])
        assert local == session["working_dir"], (local, session["working_dir"])
        assert local.startswith(scratch), f"the engine works in {local}, not in a folder of the run's own"
        folders.append(local)
    assert len(set(folders)) == runs, f"runs in one root shared an engine's working folder: {folders}"
    left = [folder for folder in folders if os.path.lexists(folder)]
    assert not left, f"an engine's working folder was left: {left}"
    log.unlink()
    return folders


def assert_runs_in_one_root_agree(run: Callable[[], object], root: Path,
                                  published_hidden: Callable[[str], bool] = lambda name: False) -> None:
    """`run()` runs the node of the prepared node folder `root` (its result has a `returncode`
    and a `stderr`). A lone run succeeds and leaves its scratch folder empty; then RUNS runs
    started together (ROUNDS times) over an emptied output: every one succeeds (no traceback, no
    safe error), the output holds what the lone run's does (`published`), nothing hidden beside
    it (but the hidden files `published_hidden` names, which the node publishes inside an
    output), and the scratch folder nothing; every run's engine worked in a folder of its own."""
    log = root.parent / f"{root.name}.sessions.jsonl"

    def logged() -> None:
        os.environ[SESSION_LOG] = str(log)

    saved = os.environ.get(SESSION_LOG)
    logged()
    try:
        lone = run()
    finally:
        if saved is None:
            os.environ.pop(SESSION_LOG)
        else:
            os.environ[SESSION_LOG] = saved
    assert lone.returncode == 0, lone.stderr[-3000:]
    engine_folders(log, root, 1)
    reference = published(root / "output")
    assert reference, "the node published nothing"
    assert _hidden(root / "output", published_hidden) == [], _hidden(root / "output", published_hidden)[:8]
    assert entries(root / "scratch") == [], f"a lone run left {entries(root / 'scratch')[:8]} in its scratch folder"
    for round_ in range(ROUNDS):
        _emptied(root / "output")
        results = together(run, count=RUNS, setup=lambda: (suite_spark.own_connection(), logged()))
        failed = [stream for code, stream in results if code != 0]
        assert not failed, f"round {round_}: {len(failed)} of {RUNS} runs in one root failed: {failed[0][-2000:]}"
        shown = [stream for _, stream in results if "Traceback" in stream or "Safe error" in stream]
        assert not shown, f"round {round_}: a run that succeeded told of a failure: {shown[0][-2000:]}"
        found = published(root / "output")
        assert sorted(found) == sorted(reference), f"round {round_}: {sorted(set(found) ^ set(reference))}"
        differ = [name for name in reference if found[name] != reference[name]]
        assert not differ, f"round {round_}: {differ} differ from a lone run's"
        left = _hidden(root / "output", published_hidden)
        assert left == [], f"round {round_}: left in the output: {left[:8]}"
        assert entries(root / "scratch") == [], f"round {round_}: left in scratch: {entries(root / 'scratch')[:8]}"
        engine_folders(log, root, RUNS)
