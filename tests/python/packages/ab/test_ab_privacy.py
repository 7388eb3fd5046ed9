"""The privacy of the AB media package's published figures, on planted data: a few users'
group cannot be told from one or two requests, copies of a group gain nothing, the set of
listed audience types tells nothing, and a computation that fails closed leaves no output."""
import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

SECRET = "0a1b2c3d" + "5" * 56
OTHER_SECRET = "f00dbeef" + "6" * 56


@pytest.fixture
def secret(monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    return monkeypatch


def training_data(folder, n=400, seed_users=()):
    """Training data of `n` users ("u0000"...) by hand: one embedding value, 1 for the seed
    users and random otherwise, and no one-hot features."""
    folder.mkdir(parents=True, exist_ok=True)
    users = [f"u{i:04d}" for i in range(n)]
    rng = np.random.default_rng(5)
    e0 = [1.0 if u in seed_users else float(rng.random() * 0.5) for u in users]
    table = pa.table({"user_id": users, "e0": e0, "one_hot": pa.array([[] for _ in users], pa.list_(pa.int32()))})
    pq.write_table(table, folder / "training_data.parquet")
    (folder / "training_data.json").write_text(json.dumps(
        {"feature_columns": ["e0"], "dense_columns": ["e0"], "one_hot_columns": []}))
    return users


@pytest.mark.parametrize("seed_size,refused", [(2, True), (149, True), (150, False)])
def test_a_lookalike_seed_below_the_minimum_is_refused(ab, secret, tmp_path, seed_size, refused):
    users = training_data(tmp_path / "training")
    pd.DataFrame({"user_id": users[:seed_size]}).to_parquet(tmp_path / "seed.parquet", index=False)
    call = dict(output_dir=str(tmp_path), ss=None, seed_audience_path=str(tmp_path / "seed.parquet"),
                training_data_dir_path=str(tmp_path / "training"))
    module = ab["score_users"]
    if refused:
        with pytest.raises(module.MediaDcrError) as raised:
            module.score_users(**call)
        assert raised.value.safe_str() == "The seed audience is too small or holds every user"
        assert not (tmp_path / "scored_users.parquet").exists()
    else:
        assert module.score_users(**call) == 400


def scored(folder, held_out, others, hits_first=0):
    """Scored users: `held_out` held-out seed users and `others` other users, the first
    `hits_first` seed users scored above everyone, the rest at random."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(11)
    scores = rng.random(held_out + others)
    scores[:hits_first] += 2.0
    labels = np.arange(held_out + others) < held_out
    pd.DataFrame({"user_id": [f"u{i:04d}" for i in range(held_out + others)], "score": scores,
                  "is_seed": labels, "is_test_seed": labels}).to_parquet(folder / "scored_users.parquet", index=False)
    return str(folder)


def test_lookalike_statistics_refuse_a_planted_small_seed(ab, secret, tmp_path):
    """A 3-person group with 2 users held out against 1,797 others: its counts once came back
    exactly from recall and precision (P = 2, N = 1797)."""
    stats = ab["lookalike_audience_statistics"]
    with pytest.raises(stats.MediaDcrError, match="seed audience is too small"):
        stats.get_lookalike_audience_statistics(scored_users_dir=scored(tmp_path / "s", 2, 1797),
                                                output_dir=str(tmp_path))
    assert not (tmp_path / "lookalike_audience_statistics.json").exists()


def test_lookalike_shares_give_back_no_exact_count(ab, secret, tmp_path):
    """221 held-out seed users among 442 + 1,797: every share is rounded to hundredths from noisy
    counts, so recall times the seed size is not the count found, under either secret."""
    stats = ab["lookalike_audience_statistics"]
    folder = scored(tmp_path / "s", 221, 1797, hits_first=212)
    results = []
    for value in (SECRET, OTHER_SECRET):
        secret.setenv("RESULT_HASH_HASH", value)
        results.append(stats.get_lookalike_audience_statistics(scored_users_dir=folder, output_dir=str(tmp_path)))
    for result in results:
        for row in result["reach_statistics"]:
            assert round(row["precision"], 2) == row["precision"] and round(row["recall"], 2) == row["recall"]
            assert 0.0 <= row["precision"] <= 1.0 and 0.0 <= row["recall"] <= 1.0
        # At 10% reach (202 users) the 212 planted seed users fill the audience: precision 1 at most.
        found = [row["recall"] * 221 for row in result["reach_statistics"]]
        assert not all(abs(f - round(f)) < 1e-9 for f in found)
    assert results[0]["reach_statistics"] != results[1]["reach_statistics"]


def test_lookalike_statistics_follow_the_hiding_setting_of_the_loaded_configuration(ab, secret, tmp_path):
    """The statistics script passes no hiding setting; the room configuration it loaded hides
    the sizes and the shares."""
    (tmp_path / "config.json").write_text(json.dumps({"enableRemarketing": False, "enableRuleBasedAudiences": False,
                                                      "enableHideAbsoluteAudienceSizes": True}))
    ab["config"].load_config(str(tmp_path / "config.json"))
    try:
        result = ab["lookalike_audience_statistics"].get_lookalike_audience_statistics(
            scored_users_dir=scored(tmp_path / "s", 200, 1000, hits_first=150), output_dir=str(tmp_path))
    finally:
        ab["config"]._LOADED.clear()
    assert result["number_of_scored_users"] is None and result["number_of_test_seed_users"] is None
    assert {(r["audience_size"], r["precision"], r["recall"]) for r in result["reach_statistics"]} == {(None, 0.0, 0.0)}


@pytest.fixture(scope="module")
def planted(spark, tmp_path_factory):
    """400 publisher users; "big" reaches users 0 to 199 and "big_copy" the same users, "solo_user"
    reaches user 399 alone and "solo_unknown" nobody. Segments: "even" (even users), "odd", "tiny"
    (users 0 to 2) and "outside" (users 300 to 349, none in any audience)."""
    folder = tmp_path_factory.mktemp("ab_privacy")
    users = [f"u{i:04d}" for i in range(400)]
    segments = ([(u, "even" if i % 2 == 0 else "odd") for i, u in enumerate(users)]
                + [(users[i], "tiny") for i in range(3)] + [(users[i], "outside") for i in range(300, 350)])
    overlap = ([(users[i], t, f"m{i}") for i in range(200) for t in ("big", "big_copy")]
               + [(users[399], "solo_user", "m399")])
    paths = {}
    for name, frame in (("relevant", pd.DataFrame({"user_id": users})),
                        ("segments", pd.DataFrame(segments, columns=["user_id", "segment"])),
                        ("overlap", pd.DataFrame(overlap, columns=["user_id", "audience_type", "matching_id"]))):
        (folder / name).mkdir()
        paths[name] = str(folder / name / f"{name}.parquet")
        frame.to_parquet(paths[name], index=False)
    metadata = {t: {"advertiser_count": 1, "overlap_count": 0}
                for t in ("big", "big_copy", "solo_user", "solo_unknown")}
    (folder / "overlap" / "overlap.metadata.json").write_text(json.dumps({"audiences": metadata}))
    paths["folder"] = folder
    return paths


def insights(ab, spark, planted, out):
    out.mkdir()
    ab["insights"].compute_data_insights(output_dir=str(out), ss=spark, segments_path=planted["segments"],
                                         relevant_users_path=planted["relevant"], overlap_path=planted["overlap"])
    return json.loads((out / "segments.json").read_text())


def test_insights_list_every_type_and_hide_small_and_empty_groups(ab, spark, planted, secret, tmp_path):
    result = insights(ab, spark, planted, tmp_path / "out")
    by_type = {a["audience_type"]: a for a in result["audiences"]}
    # Whether one person is in the publisher's data cannot be told from the listed types.
    assert sorted(by_type) == ["big", "big_copy", "solo_unknown", "solo_user"]
    shapes = {t: [(g["columns"], [c["column"] for c in g["aggregation"]]) for g in a["aggregations"]]
              for t, a in by_type.items()}
    assert len({json.dumps(s) for s in shapes.values()}) == 1
    assert [g["rows"] for g in by_type["solo_user"]["aggregations"]] == [[]]
    # The matched single user and the unmatched type give the same entry but for their names.
    strip = lambda entry: [{k: v for k, v in g.items() if k not in ("id", "audience_type")}  # noqa: E731
                           for g in entry["aggregations"]]
    assert strip(by_type["solo_user"]) == strip(by_type["solo_unknown"])
    rows = {row[0]: dict(zip(by_type["big"]["aggregations"][0]["columns"], row))
            for row in by_type["big"]["aggregations"][0]["rows"]}
    # "tiny" (3 users) is below the group minimum, "outside" has no matched users at all.
    assert sorted(rows) == ["even", "odd"]
    assert all(0.0 <= r["share_in_overlap"] <= 1.0 for r in rows.values())
    assert abs(rows["even"]["count_users_overlap"] - 100) <= 40
    # Copies of one audience get the same noise: averaging them gains nothing.
    assert by_type["big_copy"]["aggregations"][0]["rows"] == by_type["big"]["aggregations"][0]["rows"]


def test_model_quality_lists_every_type_and_hides_small_ones(ab, secret, planted, tmp_path):
    users = training_data(tmp_path / "training", seed_users={f"u{i:04d}" for i in range(200)})
    assert len(users) == 400
    module = ab["score_users"]
    secret.setattr(module, "KNN_MAX_ROWS", 300)
    report = module.score_users_for_model_evaluation(
        output_dir=str(tmp_path), ss=None, overlap_dir=str(planted["folder"] / "overlap"),
        training_data_dir_path=str(tmp_path / "training"), model_types=["XGB", "KNN"])
    for model_type in ("XGB", "KNN"):
        assert sorted(report[model_type]) == ["big", "big_copy", "solo_unknown", "solo_user"]
        assert report[model_type]["solo_user"] is None and report[model_type]["solo_unknown"] is None
        curve = report[model_type]["big"]["roc_curve"]["data"]
        assert curve["auc"] > 0.9
        # The copy is the same group: the same noisy count of held-out seed users.
        assert report[model_type]["big_copy"] == report[model_type]["big"]
    # The KNN learns from and is measured on a stratified sample whose size it records.
    assert report["KNN"]["big"]["roc_curve"]["sample_size"] == 300
    assert "sample_size" not in report["XGB"]["big"]["roc_curve"]


@pytest.mark.parametrize("value", [None, " 0a1b2c3d ", "0a1b2c3", "zz1b2c3d"])
def test_overlap_fails_closed_without_a_well_formed_secret(ab, spark, room, tmp_path, monkeypatch, value):
    if value is None:
        monkeypatch.delenv("RESULT_HASH_HASH", raising=False)
    else:
        monkeypatch.setenv("RESULT_HASH_HASH", value)
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(ab["overlap"].MediaDcrError) as raised:
        ab["overlap"].overlap_basic(audiences_path=room["audiences"], matching_path=room["matching"],
                                    output_dir=str(out), temp_dir=str(tmp_path / "scratch"), add_noise=True, ss=spark)
    assert raised.value.safe_str() == "Noise cannot be drawn: the computation's secret is missing or malformed"
    assert list(out.iterdir()) == []


def test_overlap_hides_audience_types_below_the_minimum(ab, spark, room, secret, tmp_path):
    """The fixture's types reach 120 and 100 users: both below the minimum audience size."""
    entries = ab["overlap"].overlap_basic(audiences_path=room["audiences"], matching_path=room["matching"],
                                          output_dir=str(tmp_path), temp_dir=str(tmp_path / "scratch"),
                                          add_noise=True, ss=spark)
    assert {t: v["overlap_count"] for t, v in entries.items()} == {"bags": 0, "shoes": 0}
