"""Every node of a lookalike compute fails closed when its writes fail part-way: each node runs
again, through its room script over the packed archive, under a file size limit of half its
largest output (so a write fails in the middle, with EFBIG, as on a full disk); the node must
end with a safe error that says what failed and leave nothing at all in its output folder (no
partial database, list or report, no temporary either)."""
import json
import random

import pytest

from lookalike_sandbox import SCRIPTS, Fixture, Pipeline, archive_bytes, csv_bytes, safe_error
from open_failures import CANNOT_OPEN, databases_cannot_open
from write_limits import file_size_limit, files_under, largest_file

CONFIG = {"modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}, "enableDebugMode": False}
ACTIVATED = {"activated_audiences": [{"audience_type": "auto_intenders", "reach": 25, "is_published": True}]}
NOISY = {"consentless_overlap_insights", "modelled_audience_insights"}
INGEST = {"script_as": "ingest.py"}
VIEW = {"package": False}
REQUESTED = {"audienceType": "auto_intenders", "reach": 25}
COMMON = ("ingest_matching", "ingest_audiences", "compute_relevant_users", "ingest_demographics", "ingest_segments",
          "ingest_embeddings")
# Each node of the compute, in order, with its mounts ("@node": that node's output).
NODES = [
    ("ingest_demographics", lambda f: {"demographics": f["demographics"]}, INGEST),
    ("ingest_segments", lambda f: {"segments": f["segments"]}, INGEST),
    ("ingest_embeddings", lambda f: {"embeddings": f["embeddings"]}, INGEST),
    ("ingest_audiences", lambda f: {"audiences/dataset.csv": f["audiences"]}, INGEST),
    ("ingest_matching", lambda f: {"ingest_audiences": "@ingest_audiences", "matching": f["matching"]}, INGEST),
    ("compute_relevant_users", lambda f: {"ingest_embeddings": "@ingest_embeddings",
                                          "ingest_segments": "@ingest_segments"}, {}),
    ("overlap_basic", lambda f: {name: f"@{name}" for name in COMMON}, {}),
    ("consentless_overlap_insights", lambda f: {name: f"@{name}" for name in COMMON}, {}),
    ("prepare_training_data", lambda f: dict({name: f"@{name}" for name in COMMON}, overlap_basic="@overlap_basic"),
     {}),
    ("score_users", lambda f: {"prepare_training_data": "@prepare_training_data"}, {}),
    ("create_activated_audiences", lambda f: {"activated_audiences.json": json.dumps(ACTIVATED),
                                              "score_users": "@score_users"}, {}),
    ("modelled_audience_insights", lambda f: {name: f"@{name}" for name in (
        "create_activated_audiences", "ingest_segments", "ingest_demographics", "compute_relevant_users")}, {}),
    ("compute_audience_sizes", lambda f: {"score_users": "@score_users"}, {}),
    ("retrieve_model_quality_report", lambda f: {"score_users": "@score_users"}, {}),
    ("get_lookalike_audience", lambda f: {"activated_audiences.json": json.dumps(ACTIVATED),
                                          "requested_audience.json": json.dumps(REQUESTED),
                                          "create_activated_audiences": "@create_activated_audiences"}, {}),
    # The views run without the package.
    ("view_activated_audiences", lambda f: {"activated_audiences.json": json.dumps(ACTIVATED)}, VIEW),
    ("view_published_activated_audiences", lambda f: {"activated_audiences.json": json.dumps(ACTIVATED)},
     dict(VIEW, script_as="view.py")),
    ("modelled_audience_insights_view", lambda f: {"activated_audiences.json": json.dumps(ACTIVATED),
                                                   "modelled_audience_insights": "@modelled_audience_insights"}, VIEW),
]
IO_FAILURES = ("The computation failed: a file size limit was reached",
               "The computation failed: a read or write of the disk failed")


def _script(name: str):
    if name.startswith(("view_", "modelled_audience_insights_view")):
        return SCRIPTS / "views" / f"{name}.py"
    return SCRIPTS / ("configured_noisy" if name in NOISY else "configured") / f"{name}.py"


def _files():
    fixture = Fixture(seed=21)
    rng = random.Random(5)
    files = fixture.files()
    files["embeddings"] = csv_bytes([user, "all", *(f"{rng.gauss(0, 1):.4f}" for _ in range(4))]
                                    for user in fixture.users)
    return files


@pytest.fixture(scope="module")
def compute(tmp_path_factory):
    pipeline = Pipeline(tmp_path_factory.mktemp("v3"), "kx_media_dcr.tar.gz", archive_bytes("compute-v3"),
                        extra_mounts={"lm_dcr_config.json": json.dumps(CONFIG)})
    files = _files()
    for name, mounts, options in NODES:
        pipeline.ok(name, _script(name), mounts(files), **options)
    return pipeline, files


@pytest.mark.parametrize("name, mounts, options", NODES, ids=[node[0] for node in NODES])
def test_a_node_whose_writes_fail_part_way_leaves_nothing(compute, name, mounts, options):
    pipeline, files = compute
    largest = largest_file(pipeline.outputs[name])
    assert largest > 1, f"{name} wrote nothing to fail on"
    limited = f"{name}_limited"
    with file_size_limit(largest // 2, after_unpacking=options.get("package", True)):
        result = pipeline.run(limited, _script(name), mounts(files), **options)
    assert result.returncode == 1
    assert safe_error(result) in IO_FAILURES, result.stderr[-2000:]
    assert "Traceback" not in result.stderr
    assert files_under(pipeline.outputs[limited]) == []


@pytest.mark.parametrize("name, mounts, options", NODES, ids=[node[0] for node in NODES])
def test_a_node_whose_database_cannot_be_created_fails_with_the_safe_error(compute, name, mounts, options):
    """A node that opens a database where the engine cannot create or open one (no inode left)
    ends with the safe error that says so, no traceback, and leaves nothing; a node that opens
    no database is not concerned."""
    pipeline, files = compute
    unopenable = f"{name}_unopenable"
    with databases_cannot_open(pipeline.work / unopenable) as refused:
        result = pipeline.run(unopenable, _script(name), mounts(files), **options)
    if not refused:
        assert result.returncode == 0, result.stderr[-2000:]
        return
    assert result.returncode == 1
    assert safe_error(result) == CANNOT_OPEN, result.stderr[-2000:]
    assert "Traceback" not in result.stderr
    assert files_under(pipeline.outputs[unopenable]) == []
