"""The audience checks of the AB package as the data-lab v13 and v15 archives carry them, under
their model checks: a publisher gets only the stored published audiences, every publisher
user is never the target, a lookalike is built only from scores of its own seed, and the
lookalike statistics round their counts and pass their model before they are written."""
import inspect
import json

import numpy as np
import pandas as pd
import pytest

from sandbox import ARCHIVES, imported_package

SHOES = {"kind": "advertiser", "id": "shoes", "audience_type": "shoes", "audience_size": None,
         "mutable": {"name": "Shoes", "status": "published", "created_at": None}}
BAGS = {**SHOES, "id": "bags", "audience_type": "bags", "mutable": {"name": "Bags", "status": "ready",
                                                                      "created_at": None}}
STORED = {"version": "v1", "advertiser_manifest_hash": None, "audiences": [SHOES, BAGS]}


@pytest.fixture(params=("v13", "v15"))
def package(request, tmp_path):
    with imported_package(ARCHIVES / "data_lab" / f"kx_media_dcr_{request.param}.tar.gz", tmp_path / "pkg") as kx:
        yield kx


# (case, request, refusal or None)
PUBLISHER_REQUESTS = [
    ("the stored published audience", {"target_ref": "shoes", "audiences": [SHOES]}, None),
    ("a published id with another audience's type",
     {"target_ref": "shoes", "audiences": [{**SHOES, "audience_type": "bags"}]},
     "Audience with id 'shoes' differs from the audience stored under its id"),
    ("an audience that is not published", {"target_ref": "bags", "audiences": [BAGS]},
     "The requested audience has not been published"),
    ("every publisher user", {"target_ref": "ALL_PUBLISHER_USERS", "audiences": [SHOES]},
     "'ALL_PUBLISHER_USERS' may be the source of an audience, not the requested audience"),
]


@pytest.mark.parametrize("name,document,refusal", PUBLISHER_REQUESTS, ids=[c[0] for c in PUBLISHER_REQUESTS])
def test_publisher_size_estimates_only_of_stored_published_audiences(package, tmp_path, monkeypatch, name, document,
                                                                     refusal):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    (tmp_path / "audiences.json").write_text(json.dumps(STORED))
    (tmp_path / "request.json").write_text(json.dumps(document))
    pd.DataFrame({"user_id": [f"u{i:04d}" for i in range(1000)]}).to_parquet(tmp_path / "users.parquet", index=False)
    (tmp_path / "users.metadata.json").write_text(json.dumps({"target_ref": document["target_ref"],
                                                              "audience_size": 1000}))
    (tmp_path / "users.request.json").write_text(json.dumps({"request_key": "1" * 64, "publisher_data": "2" * 64}))

    def estimate():
        return package.estimate_audience_size(
            requested_audience=package.load_requested_audience(str(tmp_path / "request.json")),
            audience_user_list_metadata_path=str(tmp_path / "users.metadata.json"),
            audiences_json_path=str(tmp_path / "audiences.json"), output_dir=str(tmp_path),
            require_is_published=True, hide_absolute_values=False)
    if refusal is None:
        result = estimate()
        assert result["target_ref"] == "shoes" and result["audience_size"] in {900, 1000, 1100}
        return
    with pytest.raises(package.MediaDcrError) as refused:
        estimate()
    assert refused.value.safe_str() == refusal
    assert not (tmp_path / "audience_size.json").exists()


def test_lookalikes_use_only_the_scores_of_their_own_seed(package, spark, tmp_path, monkeypatch):
    """The scoring notes the target of the user list it learned; a lookalike of another
    audience is refused, one of that target ranks the scored users."""
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    import importlib

    score_users = importlib.import_module("kx_media_dcr.score_users")
    users = [f"u{i:03d}" for i in range(400)]
    training = tmp_path / "prepare_user_data"
    training.mkdir()
    pd.DataFrame({"user_id": users, "f0": [float(i < 200) for i in range(400)],
                  "f1": np.random.default_rng(1).random(400),
                  "one_hot": [[] for _ in range(400)]}).to_parquet(training / "training_data.parquet")
    (training / "training_data.json").write_text(json.dumps(
        {"feature_columns": ["f0", "f1"], "dense_columns": ["f0", "f1"], "one_hot_columns": [],
         "publisher_data": "2" * 64}))
    user_list = tmp_path / "create_audience_user_list"
    user_list.mkdir()
    pd.DataFrame({"user_id": users[:200]}).to_parquet(user_list / "users.parquet")
    (user_list / "users.metadata.json").write_text(json.dumps({"target_ref": "shoes", "audience_size": 200}))
    (user_list / "users.request.json").write_text(json.dumps({"request_key": "1" * 64, "publisher_data": "2" * 64}))
    scored = tmp_path / "score_users"
    scored.mkdir()
    score_users.score_users(output_dir=str(scored), ss=spark, seed_audience_path=str(user_list / "users.parquet"),
                            training_data_dir_path=str(training), model_types=[score_users.ModelType.LOGIT])
    # Beside the seed's id, the key of its list's request, which its lookalikes' figures draw from,
    # and the key of the publisher's data the scoring's draws are bound to: the training table's
    # and the seed list's together.
    recorded = json.loads((scored / "scored_seed.json").read_text())
    assert recorded.pop("publisher_data") not in ("2" * 64, None)
    assert recorded == {"target_ref": "shoes", "request_key": "1" * 64}

    pd.DataFrame({"user_id": users[:200], "audience_type": "shoes"}).to_parquet(tmp_path / "overlap.parquet")
    (tmp_path / "overlap.metadata.json").write_text(json.dumps({"audiences": {"shoes": {
        "advertiser_count": 200, "overlap_count": 200, "request_key": "2" * 64}}, "publisher_data": "2" * 64}))
    pd.DataFrame({"user_id": users}).to_parquet(tmp_path / "relevant.parquet")
    out = tmp_path / "out"
    out.mkdir()

    def build(source_ref):
        requested = package.audience.requested_audience_from_json({"target_ref": "alike", "audiences": [
            SHOES, {**BAGS, "audience_type": "shoes"},
            {"kind": "lookalike", "id": "alike", "source_ref": source_ref, "reach": 50,
             "exclude_seed_audience": False, "mutable": None}]})
        return package.create_audience_user_list(
            requested_audience=requested, overlap_path=str(tmp_path / "overlap.parquet"), demographics_path=None,
            segments_path=None, relevant_users_path=str(tmp_path / "relevant.parquet"), output_dir=str(out),
            temp_dir=str(tmp_path), ss=spark, scored_users_dir=str(scored))
    with pytest.raises(package.MediaDcrError, match="the seed audience the users were scored for"):
        build("bags")
    # Every scored user is a candidate; the seed users, kept, score highest: half of 400 is
    # 200 users, all of them from the seed.
    assert build("shoes") == 200
    assert set(pd.read_parquet(out / "users.parquet")["user_id"]) <= set(users[:200])


def test_lookalike_statistics_are_rounded_and_checked_before_they_are_written(package, tmp_path, monkeypatch):
    import pydantic

    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    import kx_media_dcr_api as api

    rng = np.random.default_rng(5)
    pd.DataFrame({"user_id": [f"u{i}" for i in range(1000)], "score": rng.random(1000),
                  "is_seed": [i < 300 for i in range(1000)],
                  "is_test_seed": [i < 160 for i in range(1000)]}).to_parquet(tmp_path / "scored_users.parquet")
    (tmp_path / "scored_seed.json").write_text(json.dumps({"target_ref": "s", "request_key": "1" * 64,
                                                           "publisher_data": "2" * 64}))
    statistics = package.get_lookalike_audience_statistics
    result = statistics(scored_users_dir=str(tmp_path), output_dir=str(tmp_path))
    # 860 candidates (the 140 learned seed users left out), 160 of them held out.
    assert result["number_of_scored_users"] == 900 and result["number_of_test_seed_users"] == 200
    written = tmp_path / "lookalike_audience_statistics.json"
    assert api.LookalikeAudienceStatisticsResult.model_validate_json(written.read_text()).auc == result["auc"]
    written.unlink()
    monkeypatch.setitem(inspect.unwrap(statistics).__globals__, "LookalikeAudienceStatisticsResult", api.DataAttributesResult)
    with pytest.raises(pydantic.ValidationError):
        statistics(scored_users_dir=str(tmp_path), output_dir=str(tmp_path))
    assert not written.exists()
