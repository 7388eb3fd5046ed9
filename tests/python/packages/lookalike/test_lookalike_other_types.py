"""Does one audience type's output move with another type of the same upload?

The publisher holds two embedding scopes: "app" (users 0 to 2,399) and "web" (users 600 to
2,999), so each scope has 2,400 relevant users. The advertiser uploads type "alpha" (1,200 users
of both scopes, some 240 of them held out: well above the minimum of 150 whichever fifth the
secret and its upload hold out) and type "beta" (20 others of both scopes, too few for a model) plus one further
id: an id nobody holds, a publisher user of "app" alone or one of "web" alone. Alpha's upload
is the same in every upload, so every draw keyed by it is too; what alpha publishes (its model
quality before and after the merge of the scopes, its audience sizes, its list, its modelled
audience's insights) must not tell which id beta holds. The rooms' own scripts of compute v3 run
each upload under one secret, and every noise draw of the four runs is recorded.

The scopes' rankings were merged with weights that counted each scope's users in any type of the
upload: beta's id moved the weight of its scope by a half exactly where the publisher held it,
and with it alpha's list, its modelled audience's rows (by one user) and its after-merge curve,
while an id of nobody left every figure of alpha as it was. The weights are now the scopes'
relevant users, the publisher's own count.
"""
import json

import numpy as np
import pytest

from lookalike_sandbox import (SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json, read_lines,
                               recorded_draws)

SECRET = "5e6f7a8b" * 8
USERS, SCOPE_USERS = 3_000, 2_400
ALPHA, BETA = 1_200, 20
REACH = 20
CONFIG = {"enableDebugMode": False,
          "modelEvaluation": {"preScopeMerge": ["ROC_CURVE", "JACCARD"],
                              "postScopeMerge": ["ROC_CURVE", "JACCARD", "DISTANCE_TO_EMBEDDING"]}}
# The further id of beta in each upload: users of one scope alone (their scope's weight is the
# one such an id moved), and an id of nobody.
EXTRA = {"nobody": "nobody0", "member of app alone": "mid0100", "member of web alone": "mid2900"}


def _publisher():
    """The publisher's files, and alpha's and beta's ids (users of both scopes; alpha leans
    towards high values of the first embedding, a signal the models find)."""
    rng = np.random.default_rng(23)
    users = [f"u{i:04d}" for i in range(USERS)]
    scopes = {"app": range(0, SCOPE_USERS), "web": range(USERS - SCOPE_USERS, USERS)}
    embeddings = [[users[i], scope, *map(str, rng.normal(0, 1, 4).round(4))]
                  for scope, members in scopes.items() for i in members]
    both = np.arange(USERS - SCOPE_USERS, SCOPE_USERS)
    first = np.array([float(row[2]) for row in embeddings if row[1] == "app"])[both]
    weights = 1 / (1 + np.exp(-2.0 * first))
    alpha = rng.choice(both, size=ALPHA, replace=False, p=weights / weights.sum())
    beta = rng.choice(np.setdiff1d(both, alpha), size=BETA, replace=False)
    files = {"segments": csv_bytes((u, ("sports", "news", "cars", "travel")[i % 4]) for i, u in enumerate(users)),
             "demographics": csv_bytes((u, ("18-34", "35-54", "55+")[i % 3], "fm"[i % 2]) for i, u in enumerate(users)),
             "embeddings": csv_bytes(embeddings),
             "matching": csv_bytes((u, f"mid{i:04d}") for i, u in enumerate(users))}
    return files, [f"mid{i:04d}" for i in sorted(alpha)], [f"mid{i:04d}" for i in sorted(beta)]


def _alpha_fields(quality, sizes, lists, modelled):
    """Every field published for alpha, by request and path (the insights without their random
    aggregation ids)."""
    [report] = [a for a in load_json(quality / "model_quality_report.json")["audiences"] if a["audience_type"] == "alpha"]
    [entry] = [e for e in load_json(lists / "activated_audience_users.json")["activated_audiences"]]
    insights = [{**audience, "aggregations": [{k: v for k, v in a.items() if k != "id"} for a in audience["aggregations"]]}
                for audience in load_json(modelled / "segments.json")["audiences"]]
    return {"quality": report,
            "sizes": [s for s in load_json(sizes / "audience_sizes.json")["audience_sizes"] if s["audience_type"] == "alpha"],
            "list": (entry["num_users"], read_lines(lists / entry["users_file"])),
            "modelled": insights}


@pytest.fixture(scope="module")
def uploads(tmp_path_factory):
    """{upload: alpha's fields}, the noise draws of every run, and the scopes' weights in the
    training data of each upload."""
    files, alpha, beta = _publisher()
    scripts, noisy = SCRIPTS / "configured", SCRIPTS / "configured_noisy"
    pipeline = Pipeline(tmp_path_factory.mktemp("other_types"), "kx_media_dcr.tar.gz", archive_bytes("compute-v3"),
                        extra_mounts={"lm_dcr_config.json": json.dumps(CONFIG)})
    pipeline.env["RESULT_HASH_HASH"] = SECRET
    ingest = {"script_as": "ingest.py"}
    activated = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": "alpha", "reach": REACH, "is_published": True}]})}
    published, training = {}, {}
    with recorded_draws() as draws:
        pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
        pipeline.ok("ingest_demographics", scripts / "ingest_demographics.py",
                    {"demographics": files["demographics"]}, **ingest)
        pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": files["embeddings"]},
                    **ingest)
        pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                    {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
        for name, extra in EXTRA.items():
            rows = [(m, "alpha") for m in alpha] + [(m, "beta") for m in beta + [extra]]
            pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py",
                        {"audiences/dataset.csv": csv_bytes(rows)}, **ingest)
            pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                        {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
            common = {node: f"@{node}" for node in ("ingest_matching", "ingest_audiences", "compute_relevant_users",
                                                    "ingest_segments", "ingest_demographics", "ingest_embeddings")}
            pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
            prepared = pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py",
                                   dict(common, overlap_basic="@overlap_basic"))
            training[name] = load_json(prepared / "scopes.json")["scopes"]
            pipeline.ok("score_users", scripts / "score_users.py", {"prepare_training_data": "@prepare_training_data"})
            scored = {"score_users": "@score_users"}
            quality = pipeline.ok("retrieve_model_quality_report", scripts / "retrieve_model_quality_report.py", scored)
            sizes = pipeline.ok("compute_audience_sizes", scripts / "compute_audience_sizes.py", scored)
            lists = pipeline.ok("create_activated_audiences", scripts / "create_activated_audiences.py",
                                dict(activated, **scored))
            modelled = pipeline.ok("modelled_audience_insights", noisy / "modelled_audience_insights.py",
                                   {node: f"@{node}" for node in ("create_activated_audiences", "ingest_segments",
                                                                  "ingest_demographics", "compute_relevant_users")})
            published[name] = _alpha_fields(quality, sizes, lists, modelled)
    return published, draws, training


def test_the_fixture_measures_what_it_means_to(uploads):
    """Alpha's quality is shown before and after the merge, and its list is handed out; beta
    gets no model; the further id of beta moves the count of beta's users in its scope (what the
    weights took) where the publisher holds it, and nothing where it does not."""
    published, _, training = uploads
    for fields in published.values():
        report = fields["quality"]
        assert set(report["pre_scope_merge"]) == {"app", "web"}
        assert all(stage["ROC_CURVE"]["auc"] is not None
                   for stage in [*report["pre_scope_merge"].values(), report["post_scope_merge"]])
        assert fields["list"][0] == USERS * REACH // 100 and fields["modelled"]
    moved = {name: {scope: training[name][scope]["postmatch_count"] - training["nobody"][scope]["postmatch_count"]
                    for scope in ("app", "web")} for name in EXTRA}
    assert moved == {"nobody": {"app": 0, "web": 0}, "member of app alone": {"app": 1, "web": 0},
                     "member of web alone": {"app": 0, "web": 1}}


def test_a_types_outputs_do_not_move_with_another_type(uploads):
    """Alpha's every published field is the same whichever id beta holds, and no noise draw keyed
    by alpha's upload was taken on two different counts across the uploads."""
    published, draws, _ = uploads
    moved = [name for name, fields in published.items() if fields != published["nobody"]]
    assert not moved, f"alpha's outputs moved with beta's id: {moved}"
    draws.assert_no_shared_draw({"insights.count", "model_quality.test_set_positive_examples_size"},
                                {"score_users", "modelled_audience_insights"})
