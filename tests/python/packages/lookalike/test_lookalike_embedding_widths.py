"""Embeddings of every width up to the shared maximum (`strict_input.MAX_EMBEDDING_VALUES`)
run through the rooms' own scripts, from ingestion to training, scoring, model quality, the
activated audiences and their insights, in every package revision; a wider table is refused
before any work, with the safe error that names the limit, and leaves nothing in the output.

A column per value ended in SQLite's limits: 999 values and more in "Expression tree is too
large", 2,000 and more in "too many columns", both bare database errors."""
import json
import sqlite3

import numpy as np
import pytest

from lookalike_sandbox import SCRIPTS, VIEWS, Pipeline, archive_bytes, csv_bytes, load_json, safe_error
from published_keys import check_registered

# Only the matchable users train the models (the fewer, the faster), every user is scored, and a
# list of the top 30% holds the 150 users a list needs at least.
USERS, MATCHABLE, MEMBERS, SCOPE = 500, 270, 135, "web"
MAXIMUM = 4_096
CONFIG = {"enableDebugMode": False,
          "modelEvaluation": {"preScopeMerge": ["ROC_CURVE", "JACCARD"],
                              "postScopeMerge": ["ROC_CURVE", "JACCARD", "DISTANCE_TO_EMBEDDING"]}}
ACTIVATED = {"advertiser_manifest_hash": None,
             "activated_audiences": [{"audience_type": "members", "reach": 30, "is_published": True}]}
# Revision -> (archive mount, script folder, whether audiences and matching are ingested apart,
# whether training data are prepared by a node of their own).
REVISIONS = {
    "0.1.0": ("kx_media_dcr-0.1.0.tar.gz", "kx_0.1.0", False, False),
    "0.2.0": ("kx_media_dcr-0.2.0.tar.gz", "kx_0.2.0", False, False),
    "0.3.0": ("kx_media_dcr-0.3.0.tar.gz", "kx_0.3.0", True, False),
    "compute-v1": ("kx_media_dcr.tar.gz", "configured", True, True),
    "compute-v3": ("kx_media_dcr.tar.gz", "configured", True, True),
}
# Every width in the newest revision; the others share its modules, and run past the first of
# SQLite's limits (the second costs the models twice the time).
CASES = [("compute-v3", width) for width in (3, 999, 2_001, MAXIMUM)] + [
    (revision, 999) for revision in ("0.1.0", "0.2.0", "0.3.0", "compute-v1")]


def _files(width: int):
    """The publisher's tables and the advertiser's upload: the first value of each embedding
    carries the members' signal, the others are noise; user 0's last value is no number and
    user 1's is missing (both stored as 0.0 and counted)."""
    rng = np.random.default_rng(width)
    users = [f"u{i:03d}" for i in range(USERS)]
    values = rng.normal(0, 1, (USERS, width)).round(3)
    values[:MEMBERS, 0] += 2.5
    rows = [[user, SCOPE, *map(str, vector)] for user, vector in zip(users, values)]
    rows[0][-1], rows[1][-1] = "abc", ""
    return users, values, {
        "embeddings": csv_bytes(rows),
        "segments": csv_bytes((user, ("news", "sports")[i % 2]) for i, user in enumerate(users)),
        "demographics": csv_bytes((user, ("18-34", "35+")[i % 2], "fm"[i % 3 % 2]) for i, user in enumerate(users)),
        "matching": csv_bytes((user, f"m{user}") for user in users[:MATCHABLE]),
        "audiences": csv_bytes((f"m{user}", "members") for user in users[:MEMBERS]),
    }


def _run(pipeline: Pipeline, revision: str, files) -> None:
    """Every node of the room from the ingestion of the embeddings on."""
    _, folder, split, prepared = REVISIONS[revision]
    scripts = SCRIPTS / folder
    noisy = SCRIPTS / "configured_noisy" if revision == "compute-v3" else scripts
    ingest = {"script_as": "ingest.py"}
    for name in ("embeddings", "segments", "demographics"):
        pipeline.ok(f"ingest_{name}", scripts / f"ingest_{name}.py", {name: files[name]}, **ingest)
    if split:
        pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": files["audiences"]},
                    **ingest)
        pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                    {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
        matching = {"ingest_audiences": "@ingest_audiences", "ingest_matching": "@ingest_matching"}
    else:
        pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                    {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest)
        matching = {"ingest_matching_info": "@ingest_matching_info"}
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    common = dict(matching, **{name: f"@{name}" for name in ("ingest_segments", "ingest_demographics",
                                                             "ingest_embeddings", "compute_relevant_users")})
    pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
    if prepared:
        pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py", dict(common, overlap_basic="@overlap_basic"))
        pipeline.ok("score_users", scripts / "score_users.py", {"prepare_training_data": "@prepare_training_data"})
        pipeline.ok("retrieve_model_quality_report", scripts / "retrieve_model_quality_report.py",
                    {"score_users": "@score_users"})
    else:
        pipeline.ok("score_users", scripts / "score_users.py", dict(common, overlap_basic="@overlap_basic"))
    config = {"activated_audiences.json": json.dumps(ACTIVATED)}
    pipeline.ok("create_activated_audiences", scripts / "create_activated_audiences.py",
                dict(config, score_users="@score_users"))
    pipeline.ok("compute_audience_sizes", scripts / "compute_audience_sizes.py", {"score_users": "@score_users"})
    pipeline.ok("modelled_audience_insights", noisy / "modelled_audience_insights.py",
                {name: f"@{name}" for name in ("create_activated_audiences", "ingest_segments", "ingest_demographics",
                                               "compute_relevant_users")})
    pipeline.ok("modelled_audience_insights_view", VIEWS / "modelled_audience_insights_view.py",
                dict(config, modelled_audience_insights="@modelled_audience_insights"), package=False)


def _pipeline(tmp_path, revision: str) -> Pipeline:
    mount = REVISIONS[revision][0]
    extra = {"lm_dcr_config.json": json.dumps(CONFIG)} if REVISIONS[revision][3] else {}
    return Pipeline(tmp_path, mount, archive_bytes(revision), extra_mounts=extra)


@pytest.mark.parametrize("revision, width", CASES)
def test_embeddings_of_every_supported_width_go_end_to_end(tmp_path, revision, width):
    users, values, files = _files(width)
    pipeline = _pipeline(tmp_path, revision)
    _run(pipeline, revision, files)
    output = pipeline.outputs
    assert load_json(output["ingest_embeddings"] / "report.json") == {"embeddings": {
        "num_ingested_rows": USERS, "num_missing_values": 1, "num_unreadable_values": 1}}
    # The report publishes only figures the registry holds for the revision's room kind.
    check_registered("lookalike_computes" if revision.startswith("compute") else "lookalike",
                     [output["ingest_embeddings"] / "report.json"])
    stored = sqlite3.connect(output["ingest_embeddings"] / "embeddings.db")
    vectors = [np.frombuffer(v, dtype="<f8") for (v,) in stored.execute("SELECT vector FROM embeddings ORDER BY rowid")]
    expected = values.copy()
    expected[0, -1] = expected[1, -1] = 0.0
    assert np.array_equal(np.vstack(vectors), expected)
    [entry] = load_json(output["score_users"] / "scored_users.json")["scored_users"]
    assert entry["model_name"] is not None and entry["num_users"] == USERS * 3 // 10
    ranked = [line for line in (output["score_users"] / entry["path"]).read_text().split("\n") if line]
    # The best scored users are mostly members (a random ranking holds a quarter): the signal
    # in the first value is found.
    assert len(set(ranked[:MEMBERS]) & set(users[:MEMBERS])) > 0.7 * MEMBERS
    [activated] = load_json(output["create_activated_audiences"] / "activated_audience_users.json")["activated_audiences"]
    assert activated["num_users"] == USERS * 3 // 10
    assert load_json(output["modelled_audience_insights"] / "segments.json")["audiences"]
    if REVISIONS[revision][3]:
        [quality] = load_json(output["retrieve_model_quality_report"] / "model_quality_report.json")["audiences"]
        assert quality["audience_type"] == "members" and "DISTANCE_TO_EMBEDDING" in quality["post_scope_merge"]
        # The training data hold the embeddings as a matrix of their own, the training file the
        # other columns.
        scopes = load_json(output["prepare_training_data"] / "scopes.json")["scopes"]
        assert scopes[SCOPE]["columns"][-1] == f"e{width - 1}"
        matrix = np.load(output["prepare_training_data"] / scopes[SCOPE]["embeddings_file"])
        assert matrix.shape == (USERS, width)


@pytest.mark.parametrize("revision", sorted(REVISIONS))
def test_a_wider_table_is_refused_before_any_work(tmp_path, revision):
    """One value past the maximum is refused naming the limit, before the table is read on: a
    malformed second row is never reached, and the output stays empty."""
    row = ["u0", SCOPE] + ["0.5"] * (MAXIMUM + 1)
    content = csv_bytes([row]) + b"u1,broken\n"
    pipeline = _pipeline(tmp_path, revision)
    result = pipeline.run("ingest_embeddings", SCRIPTS / REVISIONS[revision][1] / "ingest_embeddings.py",
                          {"embeddings": content}, script_as="ingest.py")
    assert result.returncode != 0
    assert safe_error(result) == (f"The embeddings table holds {MAXIMUM + 1} embedding values a user; "
                                  f"at most {MAXIMUM} are supported")
    assert not any(pipeline.outputs["ingest_embeddings"].iterdir())
