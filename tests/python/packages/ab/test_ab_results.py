"""Overlap, sizes, activation, data attributes and lookalike statistics of the AB media
package against hand counts and a planted signal, and the result models that describe them."""
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from pydantic import ValidationError

import kx_media_dcr_api as api
from ab_modules import allow_small_lists, record_request

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from hostile_demographics import COLUMN_FAULTS, DEMOGRAPHIC_COLUMNS, hostile_demographics  # noqa: E402
from rate_steps import rounded_to  # noqa: E402
from reach_sizes import check_list_reach_counts, check_statistics_reach_counts  # noqa: E402

SHOES = {"kind": "advertiser", "id": "shoes", "audience_type": "shoes"}


def stored(path, status):
    entry = dict(SHOES, mutable={"name": "Shoes", "status": status})
    path.write_text(json.dumps({"version": "v1", "audiences": [entry]}))
    return str(path)


@pytest.fixture(scope="module")
def shoes_list(ab, spark, room, tmp_path_factory):
    """The list of "shoes" (120 users, below the minimum audience size, built anyway)."""
    folder = tmp_path_factory.mktemp("shoes_list")
    requested = ab["audience"].requested_audience_from_json({"target_ref": "shoes", "audiences": [SHOES]})
    with pytest.MonkeyPatch.context() as patch:
        allow_small_lists(patch, ab)
        patch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
        ab["activation"].create_audience_user_list(
            requested_audience=requested, overlap_path=room["overlap"], demographics_path=room["demographics"],
            segments_path=room["segments"], relevant_users_path=room["relevant_users"], output_dir=str(folder),
            temp_dir=str(folder), ss=spark)
    return requested, folder


def test_overlap_counts_each_user_once_per_audience_type(room):
    # Besides the counts, each type records the key of its upload.
    assert {t: {k: v for k, v in entry.items() if k != "request_key"}
            for t, entry in room["overlap_entries"].items()} == {"bags": {"advertiser_count": 120, "overlap_count": 100},
                                       "shoes": {"advertiser_count": 130, "overlap_count": 120}}
    overlap = pd.read_parquet(room["overlap"])
    assert len(overlap) == 220
    assert overlap.set_index(["user_id", "audience_type"]).loc[("u000", "shoes"), "matching_id"] == "m000"


# The copies of the room's audiences that the noise test uploads, each beside its twin: the
# audience over publisher users of their own, the room's users shifted by TWIN_OFFSET for each.
COPIES = {"shoes_0": "shoes", "shoes_1": "shoes", "shoes_2": "shoes", "bags_0": "bags"}
TWIN_OFFSET = 300


def _shifted(frame, columns, offset):
    """`frame` with each id of `columns` ("u007", "m107", "n003", "x012") shifted by `offset`."""
    return frame.assign(**{c: frame[c].map(lambda v: f"{v[0]}{int(v[1:]) + offset:03d}") for c in columns})


def test_overlap_noise_is_drawn_from_the_secret_and_the_members(ab, spark, room, tmp_path, monkeypatch):
    """Noise differs between secrets, is the same for the same secret, and is the same for
    copies of one audience (the same users under other type names), so copies average to
    nothing; without noise the counts are exact. An id counts in at most two types of one
    upload and "shoes" shares users with "bags", so a copy of either beside them would cost
    the shared ids a type: the one upload holds the room's audiences and, for each copy
    ("shoes_0" to "shoes_2" of "shoes", "bags_0" of "bags"), its twin "twin_<copy>" (the
    audience over publisher users of their own, with as many second ids and ids of nobody)
    beside it, the copy of the twin's very ids."""
    audiences, matching = pd.read_parquet(room["audiences"]), pd.read_parquet(room["matching"])
    frames, publisher = [audiences], [matching]
    for k, (copy, source) in enumerate(COPIES.items()):
        offset = TWIN_OFFSET * (k + 1)
        twin = _shifted(audiences[audiences["audience_type"] == source], ["matching_id"], offset)
        frames += [twin.assign(audience_type=f"twin_{copy}"), twin.assign(audience_type=copy)]
        publisher.append(_shifted(matching, ["user_id", "matching_id"], offset))
    paths = {"audiences": str(tmp_path / "audiences.parquet"), "matching": str(tmp_path / "matching.parquet")}
    pd.concat(frames).to_parquet(paths["audiences"], index=False)
    pd.concat(publisher).to_parquet(paths["matching"], index=False)

    def overlap(name, add_noise):
        (tmp_path / name).mkdir()
        return ab["overlap"].overlap_basic(audiences_path=paths["audiences"], matching_path=paths["matching"],
                                           output_dir=str(tmp_path / name), temp_dir=str(tmp_path),
                                           add_noise=add_noise, ss=spark, min_overlap_size_in_statistics=0)

    exact = {"shoes": 120, "bags": 100}
    exact.update({name: exact[source] for copy, source in COPIES.items() for name in (copy, f"twin_{copy}")})
    seen = []
    for index, result_hash in enumerate(("0a1b2c3d" + "0" * 56, "f00dbeef" + "1" * 56)):
        monkeypatch.setenv("RESULT_HASH_HASH", result_hash)
        first, again = overlap(f"{index}a", True), overlap(f"{index}b", True)
        assert first == again
        # Beside the types, the key of the matching data every draw is bound to.
        privacy = ab["privacy"]
        digest = privacy.PublisherData(matching=privacy.spark_data_digest(spark.read.parquet(paths["matching"])))
        # And the memberships the bound of types dropped per type: none, each id being in one type.
        assert json.loads((tmp_path / f"{index}a" / "overlap.metadata.json").read_text()) == {
            "audiences": first, "publisher_data": digest.key().hex(),
            "memberships_dropped_per_type": dict.fromkeys(sorted(first), 0)}
        counts = {t: v["overlap_count"] for t, v in first.items()}
        assert all(counts[copy] == counts[f"twin_{copy}"] for copy in COPIES)
        assert all(abs(counts[t] - size) <= 60 for t, size in exact.items())
        seen.append(counts)
    assert seen[0] != seen[1]
    # Without noise the counts are exact, whatever the hash.
    assert {t: v["overlap_count"] for t, v in overlap("exact", False).items()} == exact


@pytest.mark.parametrize("hide,expected", [
    (False, [{"audience_type": "bags", "advertiser_size": 100, "overlap_size": 100},
             {"audience_type": "shoes", "advertiser_size": 100, "overlap_size": 100}]),
    (True, [{"audience_type": "bags"}, {"audience_type": "shoes"}]),
])
def test_overlap_statistics(ab, room, tmp_path, hide, expected):
    result = ab["overlap"].overlap_statistics(output_dir=str(tmp_path), overlap_dir=room["overlap_dir"],
                                              hide_absolute_values_from_insights=hide)
    # Beside the sizes, the memberships the bound of types dropped per type (none here), told with
    # absolute values hidden too: they count the requester's own upload alone.
    assert result == {"overlap_statistics": expected, "memberships_dropped_per_type": {"bags": 0, "shoes": 0}}
    written = (tmp_path / "overlap_statistics.json").read_text()
    assert api.OverlapStatisticsResult.model_validate_json(written).model_dump(exclude_none=True) == result


def test_overlap_statistics_without_overlap_fail_safely(ab, tmp_path):
    with pytest.raises(ab["overlap"].MediaDcrError, match="overlap has not been computed"):
        ab["overlap"].overlap_statistics(output_dir=str(tmp_path), overlap_dir=str(tmp_path),
                                         hide_absolute_values_from_insights=False)


@pytest.mark.parametrize("value,factor,expected", [
    (0, 100, 0), (49, 100, 0), (50, 100, 100), (120, 100, 100), (150, 100, 200), (1249, 10, 1250),
    (-5, 10, 0), (float("nan"), 10, 0),
])
def test_rounding(ab, value, factor, expected):
    assert ab["rounding"].round_to(value, factor) == expected


# The list of "shoes" holds 120 users, below the minimum audience size: its size is hidden
# whoever asks; the publisher may ask only for a published audience.
@pytest.mark.parametrize("publisher,status,hide,expected", [
    (False, None, False, None), (False, None, True, None), (True, "published", False, None),
    (True, "published_as_intermediate", False, None), (True, "ready", False, "not been published"),
    (True, None, False, "not been published"),
])
def test_estimated_size(ab, shoes_list, tmp_path, monkeypatch, publisher, status, hide, expected):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    requested, folder = shoes_list
    audiences = stored(tmp_path / "audiences.json", status) if status else str(tmp_path / "none.json")
    call = dict(requested_audience=requested, audience_user_list_metadata_path=str(folder / "users.metadata.json"),
                audiences_json_path=audiences, output_dir=str(tmp_path), require_is_published=publisher,
                hide_absolute_values=hide)
    if isinstance(expected, str):
        with pytest.raises(ab["audience"].MediaDcrError, match=expected):
            ab["estimate_audience_size"].estimate_audience_size(**call)
        return
    ab["estimate_audience_size"].estimate_audience_size(**call)
    written = json.loads((tmp_path / "audience_size.json").read_text())
    assert written == {"target_ref": "shoes", "audience_size": expected}
    api.AudienceSizeResult.model_validate(written)


@pytest.mark.parametrize("metadata", ["", "[]", '{"target_ref": "bags", "audience_size": 3}',
                                      '{"target_ref": "shoes", "audience_size": -1}'])
def test_estimate_refuses_a_foreign_or_broken_user_list(ab, shoes_list, tmp_path, metadata):
    requested, _ = shoes_list
    (tmp_path / "users.metadata.json").write_text(metadata)
    with pytest.raises(ab["audience"].MediaDcrError):
        ab["estimate_audience_size"].estimate_audience_size(
            requested_audience=requested, audience_user_list_metadata_path=str(tmp_path / "users.metadata.json"),
            audiences_json_path=str(tmp_path / "none.json"), output_dir=str(tmp_path), require_is_published=False,
            hide_absolute_values=False)


def test_activation_hands_out_the_users_and_guards_unpublished_ones(ab, spark, shoes_list, tmp_path, monkeypatch):
    requested, folder = shoes_list
    allow_small_lists(monkeypatch, ab)
    call = dict(requested_audience=requested, audience_user_list_path=str(folder / "users.parquet"),
                temp_dir=str(tmp_path), output_dir=str(tmp_path), ss=spark)
    with pytest.raises(ab["audience"].MediaDcrError, match="not been published"):
        ab["activation"].get_activated_audience(audiences_json_path=stored(tmp_path / "a.json", "ready"),
                                                require_is_published=True, **call)
    count = ab["activation"].get_activated_audience(audiences_json_path=stored(tmp_path / "a.json", "published"),
                                                    require_is_published=True, **call)
    lines = (tmp_path / "activated_audience.csv").read_text().splitlines()
    assert count == 120 and lines == ["user_id"] + [f"u{i:03d}" for i in range(120)]


def test_data_attributes(ab, spark, room, tmp_path):
    result = ab["data_attributes"].get_data_attributes(ss=spark, demographics_path=room["demographics"],
                                                       segments_path=room["segments"], output_dir=str(tmp_path))
    assert result == {"attributes": [{"attribute": "interest", "values": ["music", "sports", "travel"]},
                                     {"attribute": "age", "values": ["18-24", "25-34", "35-44"]},
                                     {"attribute": "gender", "values": ["f", "m"]}]}
    api.DataAttributesResult.model_validate_json((tmp_path / "data_attributes.json").read_text())
    only_segments = ab["data_attributes"].get_data_attributes(
        ss=spark, demographics_path=str(tmp_path / "missing.parquet"), segments_path=room["segments"],
        output_dir=str(tmp_path))
    assert [a["attribute"] for a in only_segments["attributes"]] == ["interest"]


# The nodes that read the demographics' optional columns, on the fixture room with the
# demographics given.
DEMOGRAPHICS_READERS = {
    "insights": lambda ab, spark, room, demographics, out: ab["insights"].compute_data_insights(
        output_dir=out, ss=spark, segments_path=room["segments"], relevant_users_path=room["relevant_users"],
        overlap_path=room["overlap"], audiences_path=room["audiences"], demographics_path=demographics,
        add_noise=False),
    "data_attributes": lambda ab, spark, room, demographics, out: ab["data_attributes"].get_data_attributes(
        ss=spark, demographics_path=demographics, segments_path=room["segments"], output_dir=out),
}


@pytest.mark.parametrize("reader", sorted(DEMOGRAPHICS_READERS))
def test_demographics_with_a_malformed_optional_column_are_refused(ab, spark, room, tmp_path, reader):
    """An "age" or "gender" column holding a NUL, a value past the field size, or values of
    another type than texts is refused with the safe error naming it, as a column the node must
    have would be, and nothing is written: left unchecked, its values were published as group
    values (a structure cast to its text)."""
    refusals, expected = {}, {}
    for case, (dataset, error) in hostile_demographics(tmp_path / "uploads").items():
        out = tmp_path / case
        out.mkdir()
        with pytest.raises(ab["audience"].MediaDcrError) as raised:
            DEMOGRAPHICS_READERS[reader](ab, spark, room, str(dataset), str(out))
        refusals[case], expected[case] = (raised.value.safe_str(), list(out.iterdir())), (error, [])
    assert len(refusals) == len(DEMOGRAPHIC_COLUMNS) * len(COLUMN_FAULTS)
    assert refusals == expected


def test_the_statistics_at_a_reach_take_the_exact_reach_count(ab):
    """The users of a reach in the lookalike statistics are ceil(reach x users / 100) of the
    ranked users (`privacy.reach_count`), never the float's whole part: the shown size and the
    share of the seed found follow exactly that many."""
    check_statistics_reach_counts(ab["lookalike_audience_statistics"], ab["rounding"].round_audience_size)


def test_a_lookalike_list_holds_the_exact_reach_count(ab, spark):
    """A lookalike list at a reach holds ceil(reach x users / 100) of the ranked candidates
    (`privacy.reach_count`), the number its statistics measure."""
    check_list_reach_counts(spark, ab["segmentation"], ab["audience"].Audience)


def scored(folder, scores, labels):
    folder.mkdir(exist_ok=True)
    record_request(folder, "scored_seed.json", target_ref="s")
    pd.DataFrame({"user_id": [f"u{i}" for i in range(len(scores))], "score": scores,
                  "is_test_seed": labels}).to_parquet(folder / "scored_users.parquet", index=False)
    return str(folder)


def test_lookalike_statistics_by_hand(ab, tmp_path):
    stats = ab["lookalike_audience_statistics"]
    # Of the four pairs of a seed user and another user, three rank the seed user higher.
    assert stats.area_under_roc(np.array([0.9, 0.8, 0.7, 0.1]), np.array([1, 0, 1, 0])) == 0.75
    assert stats.area_under_roc(np.array([0.5, 0.5]), np.array([1, 0])) == 0.5
    rows = stats.reach_statistics(np.array([0.9, 0.8, 0.7, 0.1]), np.array([1, 0, 1, 0]), np.arange(4),
                                  reaches=(25, 50, 75))
    # Without noise the shares are the counted ones, rounded to two decimals.
    assert [(r["precision"], r["recall"]) for r in rows] == [(1.0, 0.5), (0.5, 0.5), (0.67, 1.0)]


def _areas(ab, record, folder, requests=40):
    """The published areas under the curve of the scored users in `folder` for `requests` seed
    requests (`record` writes each one's key), of those whose noisy seed size passes the gate."""
    statistics, areas = ab["lookalike_audience_statistics"], []
    for k in range(requests):
        record(f"{k:02x}" * 32)
        try:
            areas.append(statistics.lookalike_audience_statistics(folder)["auc"])
        except statistics.MediaDcrError:
            continue
    assert len(areas) >= requests // 4
    return areas


@pytest.mark.parametrize("signal,low,high", [(3.0, 0.95, 1.0), (0.0, 0.35, 0.65)])
def test_lookalike_statistics_find_a_planted_signal(ab, tmp_path, monkeypatch, signal, low, high):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    rng = np.random.default_rng(7)
    labels = np.zeros(1500, dtype=bool)
    labels[rng.choice(1500, 150, replace=False)] = True
    # Scores as a model gives them, between 0 and 1 (every ranking reads their log-odds).
    scores = 1 / (1 + np.exp(-(rng.normal(size=1500) + signal * labels)))
    result = ab["lookalike_audience_statistics"].get_lookalike_audience_statistics(
        scored_users_dir=scored(tmp_path / "s", scores, labels), output_dir=str(tmp_path))
    from sklearn.metrics import roc_auc_score

    # The area is drawn from a noisy count of pairs for each seed request (a Laplace draw of
    # scale 10 / 150 here) and rounded to the step 150 seed users admit, a twentieth: over
    # twenty requests its mean is the exact area's, and it finds the signal.
    areas = _areas(ab, lambda key: record_request(tmp_path / "s", "scored_seed.json", key=key, target_ref="s"),
                   str(tmp_path / "s"))
    assert all(rounded_to([area], [area], 0.05) for area in areas)
    exact = roc_auc_score(labels, scores)
    assert abs(np.mean(areas) - exact) < 0.06 and low <= np.median(areas) <= high
    at_ten = result["reach_statistics"][9]
    assert at_ten["reach"] == 10 and at_ten["audience_size"] == 200  # 150 users round to 200
    if signal:
        assert at_ten["precision"] >= 0.8
    written = (tmp_path / "lookalike_audience_statistics.json").read_text()
    assert api.LookalikeAudienceStatisticsResult.model_validate_json(written).auc == result["auc"]


def test_lookalike_statistics_refuse_missing_or_unusable_scores(ab, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    stats = ab["lookalike_audience_statistics"]
    with pytest.raises(stats.MediaDcrError, match="not been scored"):
        stats.get_lookalike_audience_statistics(scored_users_dir=str(tmp_path), output_dir=str(tmp_path))
    with pytest.raises(stats.MediaDcrError, match="no usable scores"):
        stats.get_lookalike_audience_statistics(
            scored_users_dir=scored(tmp_path / "s", [0.5, float("nan")], [True, False]), output_dir=str(tmp_path))


MALFORMED = [
    (api.OverlapStatisticsResult, {"overlap_statistics": [{"audience_type": "a", "overlap_size": -1}]}),
    (api.OverlapStatisticsResult, {"overlap_statistics": [{"audience_type": "a", "users": ["u1"]}]}),
    (api.DataAttributesResult, {"attributes": [{"attribute": "age", "values": [18]}]}),
    (api.LookalikeAudienceStatisticsResult, {"number_of_scored_users": 1, "number_of_test_seed_users": 1,
                                             "auc": 1.5, "reach_statistics": []}),
    (api.AudiencesJson, {"version": "v2", "audiences": []}),
    (api.ComputeInsightsResult, {"audiences": [{"audience_type": "a", "aggregations": [
        {"id": "not-a-digest", "aggregation": [], "audience_type": "a", "columns": [], "rows": []}]}]}),
    (api.ComputeInsightsResult, {"total_publisher": -3, "audiences": []}),
    (api.AudiencesJson, {"version": "v1", "audiences": [{"kind": "Advertiser", "id": "a", "audience_type": "t"}]}),
    (api.AudiencesJson, {"version": "v1", "audiences": [dict(SHOES, mutable={"name": "n", "status": "gone"})]}),
    (api.RequestedAudiencePayload, {"target_ref": "l", "audiences": [
        {"kind": "lookalike", "id": "l", "source_ref": "a", "reach": 4294967296}]}),
    (api.ValidationReport, {"errors": [], "original_number_of_unique_users": {"all": "3"},
                            "filtered_number_of_unique_users": {}, "segments_per_user_distributions": None,
                            "share_of_users_per_segment_distribution": None, "demographics_distributions": None}),
]


@pytest.mark.parametrize("model,document", MALFORMED)
def test_result_models_refuse_malformed_results(model, document):
    with pytest.raises(ValidationError):
        model.model_validate_json(json.dumps(document))


def test_result_models_accept_audiences_in_every_form():
    document = {"version": "v1", "audiences": [
        dict(SHOES, audience_size=1000, mutable={"name": "Shoes", "status": "published"}),
        {"kind": "lookalike", "id": "l", "source_ref": "shoes", "reach": 20, "exclude_seed_audience": True},
        {"kind": "rulebased", "id": "r", "source_ref": "ALL_PUBLISHER_USERS",
         "filters": {"boolean_op": "or", "filters": [{"operator": "empty", "attribute": "gender"}]},
         "combine": [{"operator": "diff", "source_ref": "l"}]}]}
    parsed = api.AudiencesJson.model_validate_json(json.dumps(document))
    assert [type(a).__name__ for a in parsed.audiences] == ["AdvertiserAudience", "LookalikeAudience",
                                                            "RuleBasedAudience"]
    assert parsed.audiences[0].mutable.status is api.AudienceStatus.PUBLISHED


@pytest.mark.parametrize("document,expected", [
    ({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": False, "enableRuleBasedAudiences": True},
     (True, False, True)),
    ({"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": True, "enableRuleBasedAudiences": False,
      "enableDebugMode": True, "other": 1}, (False, True, False)),
    ({"enableRemarketing": "yes", "enableHideAbsoluteAudienceSizes": True, "enableRuleBasedAudiences": False},
     "must be true or false"),
    ({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": True}, "no member 'enableRuleBasedAudiences'"),
    ([], "must hold a JSON object"),
])
def test_load_config(ab, tmp_path, document, expected):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(document))
    if isinstance(expected, str):
        with pytest.raises(ab["config"].MediaDcrError, match=expected):
            ab["config"].load_config(str(path))
        return
    config = ab["config"].load_config(str(path))
    assert (config.enable_remarketing, config.enable_hide_absolute_audience_sizes, config.enable_rulebased) == expected
    assert config.model_evaluation is None


def test_howso_model_learns_a_planted_signal(ab, tmp_path):
    pytest.importorskip("howso.engine", reason="howso-engine is not installed on this machine")
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 3))
    y = (x[:, 0] + 0.3 * rng.normal(size=200) > 0.5).astype(int)
    model = ab["howso_model"].HowsoModel(str(tmp_path), 5, np.random.default_rng(6)).fit(x[:150], y[:150])
    try:
        scores = model.score(x[150:])
    finally:
        model.close()
    from sklearn.metrics import roc_auc_score

    assert roc_auc_score(y[150:], scores) > 0.8
    with pytest.raises(ab["howso_model"].MediaDcrError, match="seed users and other users"):
        ab["howso_model"].HowsoModel(str(tmp_path), 5, np.random.default_rng(6)).fit(x[:10], np.zeros(10))


def test_howso_scores_follow_the_draws_the_model_is_given(ab, tmp_path):
    """Users described by one-hot values alone lie at equal distances: the tie-breaking moves the
    model draws from its generator decide its neighbours, so other draws (the scoring keys them by
    the request) give other scores; the same draws give the same scores, as the evaluation that
    publishes the same figures twice shows."""
    pytest.importorskip("howso.engine", reason="howso-engine is not installed on this machine")
    rng = np.random.default_rng(8)
    x = np.zeros((200, 9))
    segment, age, gender = rng.integers(0, 4, 200), rng.integers(0, 3, 200), rng.integers(0, 2, 200)
    x[np.arange(200), segment], x[np.arange(200), 4 + age], x[np.arange(200), 7 + gender] = 1, 1, 1
    y = ((segment == 0) | (rng.random(200) < 0.1)).astype(int)

    def scores(seed, ties):
        model = ab["howso_model"].HowsoModel(str(tmp_path), seed, np.random.default_rng(ties)).fit(x[:150], y[:150])
        try:
            return model.score(x[150:])
        finally:
            model.close()

    assert not np.array_equal(scores(1, 2), scores(3, 4))


def test_lookalike_statistics_leave_out_the_seed_users_the_model_learned_from(ab, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    # 100 seed users the model learned from score best, then 150 held-out seed users, then
    # 100 other users.
    kinds = [(True, False)] * 100 + [(True, True)] * 150 + [(False, False)] * 100
    frame = pd.DataFrame({"user_id": [f"u{i:03d}" for i in range(350)], "score": np.linspace(1.0, 0.0, 350),
                          "is_seed": [k[0] for k in kinds], "is_test_seed": [k[1] for k in kinds]})
    (tmp_path / "s").mkdir()
    record_request(tmp_path / "s", "scored_seed.json", target_ref="s")
    frame.to_parquet(tmp_path / "s" / "scored_users.parquet", index=False)
    result = ab["lookalike_audience_statistics"].get_lookalike_audience_statistics(
        scored_users_dir=str(tmp_path / "s"), output_dir=str(tmp_path))
    # Without the learned seed users the held-out ones outrank every other user: an area of 1,
    # drawn (of scale 10 / 100) for each seed request, clipped at 1 and rounded.
    areas = _areas(ab, lambda key: record_request(tmp_path / "s", "scored_seed.json", key=key, target_ref="s"),
                   str(tmp_path / "s"))
    assert np.mean(areas) > 0.88 and areas.count(1.0) >= len(areas) // 3
    assert result["number_of_scored_users"] == 300
    assert result["number_of_test_seed_users"] == 200  # 150 with noise, rounded to hundreds


@pytest.mark.parametrize("types,refusal", [
    (1000, None),
    (1001, "The advertiser's upload holds 1001 audience types; at most 1000 are allowed"),
])
def test_an_upload_holds_at_most_a_thousand_audience_types(ab, spark, room, tmp_path, types, refusal):
    """Each type of an upload costs its own key, draws and figures in every later computation: an
    upload of more types than the limit is refused before any work and nothing is written; one
    at the limit lists every type."""
    path = str(tmp_path / "audiences.parquet")
    pd.DataFrame({"matching_id": [f"m{k % 300:03d}" for k in range(types)],
                  "audience_type": [f"t{k:04d}" for k in range(types)]}).to_parquet(path, index=False)
    out = tmp_path / "out"
    out.mkdir()

    def overlap():
        return ab["overlap"].overlap_basic(audiences_path=path, matching_path=room["matching"], output_dir=str(out),
                                           temp_dir=str(tmp_path / "scratch"), add_noise=True, ss=spark)
    if refusal is None:
        assert len(overlap()) == types
        return
    with pytest.raises(ab["overlap"].MediaDcrError) as refused:
        overlap()
    assert refused.value.safe_str() == refusal
    assert list(out.iterdir()) == []
