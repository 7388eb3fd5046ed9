"""What the newest lookalike compute publishes gives no small group away, its model quality
is measured honestly, and its computations fail closed: planted attacks against the insights
of compute v3 (duplicates, figures of two computations, tiny audiences), the merged ROC
against scikit-learn, unreadable embedding values and a missing or malformed secret, run on
the rooms' own scripts where a node does the work."""
import json

import numpy as np
import pandas as pd
import pytest

from lookalike_sandbox import (SCRIPTS, Fixture, Pipeline, archive_bytes, bound_secret, csv_bytes, import_revision,
                               load_json, purge_package, rank_auc, read_lines, safe_error, write_scopes)
# The test support module, on the module path through lookalike_sandbox.
from rate_steps import admitted_step, rounded_to

SECRET_MISSING = "Noise cannot be drawn: the computation's secret is missing or malformed"
SECRETS = ["0a1b2c3d" + "0" * 56, "ff00ee11" + "0" * 56, "1234abcd" * 8, "deadbeef" + "5" * 56]
MIN_PAIR, MIN_OVERLAP = 100, 150
# Uploads of one audience and one copy of it each.
UPLOADS = 50


@pytest.fixture(scope="module")
def v3(tmp_path_factory):
    """The package of compute v3, logging what a worker logs by default but queries."""
    import logging

    kx = import_revision("compute-v3", tmp_path_factory.mktemp("pkg"))
    package_logger = logging.getLogger("kx-media-dcr")
    level = package_logger.level
    package_logger.setLevel(logging.INFO)
    yield kx
    package_logger.setLevel(level)
    purge_package()


def _matched_ids(fixture, segments):
    """The matching ids of the matchable users in any of the segments."""
    return sorted(m for u, m in fixture.matching.items() if set(fixture.segments[u]) & set(segments))


def _ingest(kx, folder, fixture, audience_rows):
    """The publisher's segments and matching and the advertiser's audiences, ingested."""
    o = str(folder)
    files = fixture.files()
    files["audiences"] = csv_bytes(audience_rows)
    for name, data in files.items():
        (folder / f"{name}.csv").write_bytes(data)
    kx.ingest_segments(output_dir=o, csv_path=f"{o}/segments.csv")
    kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db", matching_csv_path=f"{o}/matching.csv")
    kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")


def _insights(kx, folder, created=None):
    """Overlap statistics and insights rows by audience, as the noisy scripts ask for them;
    `created` (publisher users per audience name) runs the modelled audiences' insights."""
    o = str(folder)
    (folder / "db.db").unlink(missing_ok=True)
    options = dict(db_path=f"{o}/db.db", output_dir=o, segments_path=f"{o}/segments.db",
                   relevant_users_path=f"{o}/relevant_users.db", min_postmatch_postround_segment_size=MIN_PAIR,
                   min_overlap_size_in_statistics=MIN_OVERLAP, drop_na_segments=True, add_noise=True)
    if created is None:
        kx.prepare_advertiser_data(db_path=f"{o}/db.db", output_dir=o, audiences_path=f"{o}/audiences.db")
        kx.compute_data_insights(matching_path=f"{o}/matching.db", **options)
    else:
        entries = []
        for k, (name, users) in enumerate(created.items()):
            (folder / f"users_{k}.csv").write_bytes(csv_bytes([u] for u in users))
            entries.append({"audience_type": name, "reach": 10, "num_users": len(users), "users_file": f"users_{k}.csv"})
        (folder / "created.json").write_text(json.dumps({"activated_audiences": entries}))
        kx.prepare_advertiser_data_for_created_audiences(db_path=f"{o}/db.db", output_dir=o, created_audiences_dir=o,
                                                         created_audiences_config_path=f"{o}/created.json")
        kx.compute_data_insights(**options)
    overlap = {s["audience_type"]: s for s in load_json(folder / "overlap.json")["overlap_statistics"]}
    rows = {(a["audience_type"], a.get("reach")): {r[0]: r for r in a["aggregations"][0]["rows"]}
            for a in load_json(folder / "segments.json")["audiences"]}
    return overlap, rows


def test_duplicates_of_an_audience_get_the_same_noise(v3, tmp_path, monkeypatch):
    """Copies of one audience average to one draw: every copy publishes the very figures of
    the original (they drew independent noise before: the mean of the copies gave the true
    overlap). An id counts in at most two types of one upload, so each upload holds the
    original and one copy, and the copies spread over uploads of their own, each read, matched
    and published apart. Every figure keeps within its group: shares in [0, 1], counts within
    the overlap and the addressable audience."""
    fixture = Fixture(seed=4, demographics=False)
    target = _matched_ids(fixture, ("cars",))
    assert v3.privacy.TYPES_PER_ID == 2
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    overlap, insights = {}, {}
    for upload in range(UPLOADS):
        folder = tmp_path / f"upload_{upload}"
        folder.mkdir()
        name = f"copy_{upload:04d}"
        _ingest(v3, folder, fixture, [(m, "target") for m in target] + [(m, name) for m in target])
        statistics, rows = _insights(v3, folder)
        assert sorted(statistics) == [name, "target"]
        overlap.update({(upload, audience): s for audience, s in statistics.items()})
        insights.update({(upload, *key): r for key, r in rows.items()})
    published = {(s["advertiser_size"], s["overlap_size"]) for s in overlap.values()}
    assert len(published) == 1
    size, shown = published.pop()
    assert abs(shown - len(target)) <= 60
    original = insights[(0, "target", None)]
    assert original and all(r == original for r in insights.values()) and len(insights) == 2 * UPLOADS
    for segment, row in original.items():
        affinity, share_overlap, share_addressable, addressable, count = row[1:]
        assert 0 <= share_overlap <= 1 and 0 <= share_addressable <= 1
        assert MIN_PAIR <= count <= min(addressable, shown)


def test_two_computations_draw_no_common_noise(v3, tmp_path, monkeypatch):
    """The overlap insights of the advertiser's audience and the insights of a modelled
    audience (other users) drew the same noise in the same order, so one published figure
    minus the other gave true counts exactly under every secret; now the figures' noise is
    independent, and coincides no more often than chance would have it."""
    fixture = Fixture(seed=4, demographics=False)
    mids = sorted(fixture.matching.values())
    _ingest(v3, tmp_path, fixture, [(m, "seed") for m in mids[:300]])
    modelled = fixture.users[400:640]
    true_overlap = 300
    same, figures = 0, 0
    for secret in SECRETS:
        monkeypatch.setenv("RESULT_HASH_HASH", secret)
        consentless = _insights(v3, tmp_path)[0]["seed"]
        created = _insights(v3, tmp_path, created={"lookalike": modelled})[0]["lookalike@@10"]
        for key, truth_c, truth_m in (("advertiser_size", 300, len(modelled)), ("overlap_size", true_overlap, 240)):
            same += (consentless[key] - truth_c) == (created[key] - truth_m)
            figures += 1
    assert figures == 8 and same <= 2


def test_a_tiny_audience_shows_nothing_and_every_type_is_listed(v3, tmp_path, monkeypatch):
    """A 3-person audience, one that matches nobody and one at the minimum are all listed with
    the same fields; the two small ones show 0 for size and overlap and no insights rows,
    under every secret (the size of the 3-person audience came out noisy but near 3)."""
    fixture = Fixture(seed=4, demographics=False)
    mids = sorted(fixture.matching.values())
    rows = [(m, "tiny") for m in mids[:3]] + [(f"ext{k}", "nobody") for k in range(40)]
    rows += [(m, "large") for m in _matched_ids(fixture, ("cars", "travel"))]
    _ingest(v3, tmp_path, fixture, rows)
    for secret in SECRETS:
        monkeypatch.setenv("RESULT_HASH_HASH", secret)
        overlap, insights = _insights(v3, tmp_path)
        assert sorted(overlap) == ["large", "nobody", "tiny"]
        assert all(set(s) == {"audience_type", "advertiser_size", "overlap_size"} for s in overlap.values())
        for name in ("tiny", "nobody"):
            assert (overlap[name]["advertiser_size"], overlap[name]["overlap_size"]) == (0, 0), (name, secret)
            assert insights[(name, None)] == {}
        assert overlap["large"]["overlap_size"] > MIN_OVERLAP and insights[("large", None)]


def test_a_type_named_with_the_reach_separator_keeps_its_name(v3, tmp_path, monkeypatch):
    """A created audience is named "<type>@@<reach>" on its way through the insights, which took
    every name apart at "@@": an uploaded type named "x@@5" came out as type "x" at reach 5 (and
    as "x@@5" in the overlap statistics), and "x@@y" or "a@@b@@c" crashed the computation with a
    raw error. Uploaded types keep their names; a created audience still shows its type (which
    may hold "@@") and its reach."""
    fixture = Fixture(seed=4, demographics=False)
    names = ["x@@5", "x@@y", "a@@b@@c"]
    _ingest(v3, tmp_path, fixture, [(m, name) for name in names for m in _matched_ids(fixture, ("cars", "travel"))])
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    overlap, rows = _insights(v3, tmp_path)
    assert sorted(overlap) == sorted(names) and sorted(rows) == sorted((name, None) for name in names)
    assert all(rows[(name, None)] for name in names)
    overlap, created = _insights(v3, tmp_path, created={"x@@5": fixture.users[400:640]})
    assert list(created) == [("x@@5", 10.0)] and overlap["x@@5@@10"]["overlap_size"] > MIN_OVERLAP


def _segments(folder):
    """The published insights without the random aggregation ids."""
    audiences = load_json(folder / "segments.json")["audiences"]
    for audience in audiences:
        for aggregation in audience["aggregations"]:
            aggregation.pop("id")
    return audiences


def test_the_same_users_uploaded_in_another_order_publish_the_same_figures(v3, tmp_path, monkeypatch):
    """The ids are numbered in the order of the upload; the digests hashed those numbers, so
    the same audience uploaded again in another order drew fresh noise, and averaging over
    re-uploads took it away. Now the digests hash the ids' texts."""
    fixture = Fixture(seed=4, demographics=False)
    rows = [(m, "seed") for m in _matched_ids(fixture, ("cars", "travel"))]
    rows += [(m, "other") for m in sorted(fixture.matching.values())[:400]]
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[1])
    published = []
    for order in (rows, rows[::-1]):
        folder = tmp_path / f"upload{len(published)}"
        folder.mkdir()
        _ingest(v3, folder, fixture, order)
        overlap, _ = _insights(v3, folder)
        published.append((overlap, _segments(folder)))
    assert published[0] == published[1]
    assert published[0][0]["seed"]["overlap_size"] > MIN_OVERLAP


@pytest.mark.parametrize("repeated", [None, "demographics", "segments"])
def test_insights_from_summed_groups_equal_those_counted_one_by_one(v3, tmp_path, monkeypatch, repeated):
    """The digests of every aggregation come from two finest groupings added up where each
    matched user has one row of demographics; users with two rows (7 of them here) make every
    aggregation count on its own, and repeated segment rows make the finest grouping take each
    user once. Either way the published figures are those of counting each aggregation's
    groups one by one."""
    fixture = Fixture(seed=4, demographics=True)
    rows = [(m, "seed") for m in _matched_ids(fixture, ("cars", "travel"))]
    _ingest(v3, tmp_path, fixture, rows)
    demographics = [(u, a, g) for u, (a, g) in fixture.demographics.items()]
    if repeated == "demographics":
        demographics += [(u, "35-44", "f") for u, _, _ in demographics[:7]]
    if repeated == "segments":
        segments = [(u, s) for u in fixture.users for s in fixture.segments[u]]
        (tmp_path / "segments.csv").write_bytes(csv_bytes(segments + segments[:40]))
        (tmp_path / "segments.db").unlink()
        v3.ingest_segments(output_dir=str(tmp_path), csv_path=f"{tmp_path}/segments.csv")
    (tmp_path / "demographics.csv").write_bytes(csv_bytes(demographics))
    v3.ingest_demographics(output_dir=str(tmp_path), csv_path=f"{tmp_path}/demographics.csv")
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[2])
    digests = v3.noisy_counts.AggregationDigests
    summed = []
    monkeypatch.setattr(digests, "sums", lambda self, aggregation, sums=digests.sums: (
        summed.append(self.finest is not None), sums(self, aggregation))[1])
    published = []
    for one_by_one in (False, True):
        if one_by_one:
            monkeypatch.setattr(digests, "__init__", lambda self, *args, init=digests.__init__: (
                init(self, *args), setattr(self, "finest", None))[0])
        (tmp_path / "db.db").unlink(missing_ok=True)
        v3.prepare_advertiser_data(db_path=f"{tmp_path}/db.db", output_dir=str(tmp_path),
                                   audiences_path=f"{tmp_path}/audiences.db")
        v3.compute_data_insights(db_path=f"{tmp_path}/db.db", output_dir=str(tmp_path),
                                 segments_path=f"{tmp_path}/segments.db", matching_path=f"{tmp_path}/matching.db",
                                 relevant_users_path=f"{tmp_path}/relevant_users.db",
                                 demographics_path=f"{tmp_path}/demographics.db", min_postmatch_postround_segment_size=1,
                                 min_overlap_size_in_statistics=MIN_OVERLAP, add_noise=True)
        published.append((load_json(tmp_path / "overlap.json"), _segments(tmp_path)))
    assert published[0] == published[1]
    assert summed == [repeated != "demographics"] * 6 + [False] * 6
    assert sum(len(a["rows"]) for a in published[0][1][0]["aggregations"]) > 30


CONSENTLESS = SCRIPTS / "configured_noisy" / "consentless_overlap_insights.py"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """The nodes that the insights of compute v3 read, run once."""
    fixture = Fixture(seed=21, demographics=False)
    files = fixture.files()
    pipeline = Pipeline(tmp_path_factory.mktemp("nodes"), "kx_media_dcr.tar.gz", archive_bytes("compute-v3"),
                        extra_mounts={"lm_dcr_config.json": json.dumps({"enableDebugMode": False})})
    ingest = {"script_as": "ingest.py"}
    configured = SCRIPTS / "configured"
    pipeline.ok("ingest_segments", configured / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
    pipeline.ok("ingest_audiences", configured / "ingest_audiences.py", {"audiences/dataset.csv": files["audiences"]},
                **ingest)
    pipeline.ok("ingest_matching", configured / "ingest_matching.py",
                {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
    pipeline.ok("compute_relevant_users", configured / "compute_relevant_users.py", {"ingest_segments": "@ingest_segments"})
    return pipeline


@pytest.mark.parametrize("secret", [None, "", " 0a1b2c3d ", "0a1b2c3d\n", "0a1b2c", "0a1b2c3dz1", "0x1b2c3d4e"])
def test_without_a_valid_secret_the_insights_leave_nothing(inputs, secret):
    """No secret, a malformed one, or one padded with white space: the insights fail with the
    one safe text and leave nothing in their output, not the scratch database holding the
    advertiser's ids (it stayed behind, and a padded secret was taken)."""
    mounts = {name: f"@{name}" for name in ("ingest_matching", "ingest_audiences", "ingest_segments",
                                            "compute_relevant_users")}
    saved = dict(inputs.env)
    inputs.env.pop("RESULT_HASH_HASH")
    if secret is not None:
        inputs.env["RESULT_HASH_HASH"] = secret
    try:
        result = inputs.run("consentless_overlap_insights", CONSENTLESS, mounts)
    finally:
        inputs.env = saved
    assert result.returncode == 1 and safe_error(result) == SECRET_MISSING
    assert sorted(p.name for p in inputs.outputs["consentless_overlap_insights"].iterdir()) == []
    ok = inputs.run("consentless_overlap_insights", CONSENTLESS, mounts)
    assert ok.returncode == 0 and sorted(p.name for p in inputs.outputs["consentless_overlap_insights"].iterdir()) == [
        "overlap.json", "segments.json"]


def _planted(rng, users, strength):
    signal = rng.normal(0, 1, len(users))
    member = rng.random(len(users)) < 1 / (1 + np.exp(-strength * signal + 1.0))
    return pd.DataFrame({"user_id": users, "matchable": 1, "at_0": member.astype(int),
                         "e0": np.round(signal + rng.normal(0, 0.3, len(users)), 4),
                         "e1": np.round(rng.normal(0, 1, len(users)), 4)})


def _rates(roc):
    return [roc["auc"], *roc["fpr"], *roc["tpr"]]


@pytest.mark.parametrize("scopes", [1, 2])
def test_merged_auc_is_the_auc_of_every_held_out_score(v3, tmp_path, monkeypatch, scopes):
    """The after-merge AUC takes every held-out user's full score. With one scope it is
    scikit-learn's AUC of the held-out users' model scores; with two it is as good as the
    scopes' own (it ranked only the top 30% and tied the rest at 0: about 0.1 too low).
    Every rate is published with two decimals (it had six: a held-out seed's size followed
    from the steps of its ROC points), and an audience whose held-out seed users are too few
    (type_1, about 60) shows its quality hidden. A user is labelled alike in every scope that
    holds it, as the preparation writes a type's membership: its held-out rows follow its label,
    so a user labelled otherwise in two scopes was held out in one and learned from in the other."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    from sklearn.metrics import roc_auc_score

    rng = np.random.default_rng(11)
    users = [f"u{i:05d}" for i in range(3000)]
    planted = _planted(rng, users, 2.5).assign(at_1=(np.arange(len(users)) % 10 == 0).astype(int))
    frames = {f"s{k}": planted.assign(e1=np.round(rng.normal(0, 1, len(users)), 4)) for k in range(scopes)}
    write_scopes(tmp_path, frames, len(users))
    train_model = v3.score_users.__globals__["train_model"]
    monkeypatch.setattr(train_model, "__defaults__", (("LOGIT",),))
    evaluation = v3.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=["ROC_CURVE"],
                                                                 post_scope_merge=["ROC_CURVE"])
    v3.score_users(output_dir=str(tmp_path), training_data_dir_path=str(tmp_path), model_evaluation_config=evaluation)
    quality, small = load_json(tmp_path / "model_quality_report.json")["audiences"]
    merged = quality["post_scope_merge"]["ROC_CURVE"]["auc"]
    if scopes == 1:
        # The scoring's own draws: keyed by the seed's users, as no upload's digest is handed on,
        # and by the publisher's data of the training files.
        frame, secret = frames["s0"], bound_secret(v3, SECRETS[0])
        draws = v3.noisy_counts.TrainingDraws(secret, v3.noisy_counts.ids_digest(frame["user_id"][frame["at_0"] == 1]),
                                              "s0")
        fitted = train_model(frame.drop(columns=["matchable"]), "at_0", ["at_1"], "type_0", "s0", draws=draws)
        held = v3.score_users.__globals__["models"].held_out_users(frame["user_id"], (frame["at_0"] == 1).to_numpy(),
                                                                   secret, draws.request)
        expected = roc_auc_score(frame["at_0"][held], fitted.score(frame[held]))
        # One scope's merge is its ranking: its AUC is the scope's, the area under its published
        # points, within a hundredth or so of the exact area of the held-out users.
        assert merged == quality["pre_scope_merge"]["s0"]["ROC_CURVE"]["auc"]
        assert merged == pytest.approx(expected, abs=0.015)
    else:
        per_scope = [quality["pre_scope_merge"][s]["ROC_CURVE"]["auc"] for s in frames]
        assert merged > min(per_scope) - 0.03
    assert merged > 0.75
    shown = [quality["post_scope_merge"]["ROC_CURVE"]] + [quality["pre_scope_merge"][s]["ROC_CURVE"] for s in frames]
    assert all(len(roc["fpr"]) > 20 and all(round(v, 2) == v for v in _rates(roc)) for roc in shown)
    # Every area is the one under its own published points: nothing but the curve goes into it.
    area = v3.score_users.__globals__["models"].curve_area
    assert all(roc["auc"] == area(roc) for roc in shown)
    hidden = [small["post_scope_merge"]["ROC_CURVE"]] + [small["pre_scope_merge"][s]["ROC_CURVE"] for s in frames]
    assert small["pre_scope_merge"]["s0"]["model_name"] and hidden == [{"auc": None, "fpr": [], "tpr": []}] * len(hidden)


def test_distances_are_measured_to_a_keyed_half_of_the_held_out_seed(v3, tmp_path, monkeypatch):
    """The distance of all held-out users to the seed is measured to the mean of a keyed half of
    the held-out seed users: taken over every one of them, it was a fixed function of who they
    are (one seed user more moved it, while retraining never did). The published distance is
    near the one to the mean of every held-out seed user, never that one, under each secret."""
    rng = np.random.default_rng(13)
    users = [f"u{i:05d}" for i in range(3000)]
    frame = _planted(rng, users, 2.5)
    write_scopes(tmp_path, {"s0": frame}, len(users), {"type_0": "c3" * 32})
    monkeypatch.setattr(v3.score_users.__globals__["train_model"], "__defaults__", (("LOGIT",),))
    evaluation = v3.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=[],
                                                                 post_scope_merge=["DISTANCE_TO_EMBEDDING"])
    models = v3.score_users.__globals__["models"]
    for secret in SECRETS[:2]:
        monkeypatch.setenv("RESULT_HASH_HASH", secret)
        v3.score_users(output_dir=str(tmp_path), training_data_dir_path=str(tmp_path), model_evaluation_config=evaluation)
        [quality] = load_json(tmp_path / "model_quality_report.json")["audiences"]
        published = quality["post_scope_merge"]["DISTANCE_TO_EMBEDDING"]["all"]
        held = models.held_out_users(frame["user_id"], (frame["at_0"] == 1).to_numpy(), bound_secret(v3, secret),
                                     bytes.fromhex("c3" * 32))
        values, seeds = frame.loc[held, ["e0", "e1"]].to_numpy(), (frame["at_0"] == 1).to_numpy()[held]
        every_seed = np.sqrt(((values - values[seeds].mean(axis=0)) ** 2).sum(axis=1)).mean()
        assert published != round(every_seed, 6) and abs(published - every_seed) < 0.1, (published, every_seed)


def test_one_scopes_merge_publishes_the_scopes_own_figures(v3, tmp_path, monkeypatch):
    """With one scope, the merge is the scope's ranking judged on the same held-out users: the
    after-merge curve, area and Jaccard score are the scope's. Keyed apart, the area and the
    Jaccard score drew a second noise on the very same rate (and the gate a second draw on the
    same held-out count), so one report gave each rate twice."""
    rng = np.random.default_rng(12)
    users = [f"u{i:05d}" for i in range(3000)]
    write_scopes(tmp_path, {"s0": _planted(rng, users, 2.5)}, len(users))
    monkeypatch.setattr(v3.score_users.__globals__["train_model"], "__defaults__", (("LOGIT",),))
    evaluation = v3.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=["ROC_CURVE", "JACCARD"],
                                                                 post_scope_merge=["ROC_CURVE", "JACCARD"])
    for secret in SECRETS[:2]:
        monkeypatch.setenv("RESULT_HASH_HASH", secret)
        v3.score_users(output_dir=str(tmp_path), training_data_dir_path=str(tmp_path), model_evaluation_config=evaluation)
        [quality] = load_json(tmp_path / "model_quality_report.json")["audiences"]
        pre = {kind: value for kind, value in quality["pre_scope_merge"]["s0"].items() if kind != "model_name"}
        assert pre["ROC_CURVE"]["auc"] is not None and pre["JACCARD"] is not None
        assert quality["post_scope_merge"] == pre


def test_whether_a_seed_gets_a_model_is_decided_on_its_noisy_size(v3, tmp_path, monkeypatch):
    """A scope learns an audience from 100 seed users on. Decided on the exact count, a seed of
    99 never got a model and one of 100 always did, under every secret: the list of modelled
    audiences told that one bit of the seed's exact size. Decided on the noisy count, the two
    seeds are told apart by no fixed rule, and one seed gets the same decision on every run."""
    rng = np.random.default_rng(2)
    users = [f"u{i:04d}" for i in range(600)]
    frame = pd.DataFrame({"user_id": users, "matchable": 1, "at_0": 0, "at_1": 0,
                          "e0": np.round(rng.normal(0, 1, len(users)), 4)})
    frame.loc[:98, "at_0"] = 1
    frame.loc[200:299, "at_1"] = 1
    write_scopes(tmp_path, {"s0": frame}, len(users))
    train_model = v3.score_users.__globals__["train_model"]
    monkeypatch.setattr(train_model, "__defaults__", (("LOGIT",),))
    decisions = []
    for secret in SECRETS + SECRETS[:1]:
        monkeypatch.setenv("RESULT_HASH_HASH", secret)
        v3.score_users(output_dir=str(tmp_path), training_data_dir_path=str(tmp_path))
        scored = load_json(tmp_path / "scored_users.json")["scored_users"]
        decisions.append(tuple(entry["model_name"] is not None for entry in scored))
    assert decisions[-1] == decisions[0]
    assert any(decision != (False, True) for decision in decisions[:-1]), decisions


def test_unreadable_embedding_values_are_counted_and_scoring_goes_on(v3, tmp_path, monkeypatch):
    """Embedding values that are no number, NaN, infinite or empty are stored as 0.0 and
    counted in the ingestion report; training and scoring go on (they crashed with a raw
    traceback)."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    rng = np.random.default_rng(3)
    users = [f"u{i:04d}" for i in range(700)]
    signal = rng.normal(0, 1, len(users))
    member = rng.random(len(users)) < np.where(signal > 0.3, 0.8, 0.1)
    bad = ["abc", "nan", "inf", "", "-Infinity", "1e999"]
    rows = []
    for i, user in enumerate(users):
        values = [f"{signal[i]:.4f}", f"{rng.normal():.4f}"]
        if i < len(bad) * 10:
            values[i % 2] = bad[i % len(bad)]
        rows.append([user, "web", *values])
    o = str(tmp_path)
    (tmp_path / "embeddings.csv").write_bytes(csv_bytes(rows))
    (tmp_path / "segments.csv").write_bytes(csv_bytes((u, "news") for u in users))
    (tmp_path / "matching.csv").write_bytes(csv_bytes((u, f"m{u}") for u in users))
    (tmp_path / "audiences.csv").write_bytes(csv_bytes((f"m{u}", "buyers") for u, m in zip(users, member) if m))
    (tmp_path / "emb").mkdir()
    v3.ingest_embeddings(output_dir=f"{o}/emb", csv_path=f"{o}/embeddings.csv")
    v3.ingest_segments(output_dir=o, csv_path=f"{o}/segments.csv")
    v3.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
    v3.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db", matching_csv_path=f"{o}/matching.csv")
    v3.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db",
                              embeddings_path=f"{o}/emb/embeddings.db")
    v3.compute_overlap(f"{o}/overlap.db", relevant_users_path=f"{o}/relevant_users.db",
                       audiences_path=f"{o}/audiences.db", matching_path=f"{o}/matching.db", output_dir=o)
    training = tmp_path / "training"
    training.mkdir()
    v3.prepare_training_data(db_path=f"{o}/db.db", output_dir=str(training), relevant_users_path=f"{o}/relevant_users.db",
                             segments_file=f"{o}/segments.db", matching_db_path=f"{o}/matching.db",
                             embeddings_file=f"{o}/emb/embeddings.db", merged_db_path=f"{o}/overlap.db")
    scored = tmp_path / "scored"
    scored.mkdir()
    evaluation = v3.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=["ROC_CURVE"],
                                                                 post_scope_merge=["ROC_CURVE"])
    v3.score_users(output_dir=str(scored), training_data_dir_path=str(training), model_evaluation_config=evaluation)
    entry = load_json(scored / "scored_users.json")["scored_users"][0]
    assert entry["num_users"] == 210 and entry["model_name"] in ("XGB", "LOGIT", "KNN")
    assert rank_auc(read_lines(scored / entry["path"]), users, {u for u, m in zip(users, member) if m}) > 0.7
    assert load_json(tmp_path / "emb" / "report.json") == {"embeddings": {
        "num_ingested_rows": 700, "num_missing_values": 10, "num_unreadable_values": 50}}


GATE_SECRETS = SECRETS + ["5e6f7a8b" * 8, "0badc0de" * 8, "13572468" * 8, "a1b2c3d4" * 8]


def _held_out_seeds(v3, secret: str, users: pd.Series, held_out: dict, rng) -> pd.DataFrame:
    """One scope's training frame in which type_<k> holds exactly `held_out[k]` held-out seed
    users (the held-out seed users follow the secret, the publisher's data and the type's upload,
    so the seeds are cut per secret and type, from the users the type's fold holds out were they
    all seeds) and 300 others, its e0 a noise feature."""
    models = v3.score_users.__globals__["models"]
    frame = pd.DataFrame({"user_id": users, "matchable": 1, "e0": np.round(rng.normal(0, 1, len(users)), 4)})
    for k, count in held_out.items():
        held = models.held_out_users(users, np.ones(len(users), dtype=bool), bound_secret(v3, secret),
                                     bytes.fromhex(HELD_OUT_REQUESTS[f"type_{k}"]))
        seed = np.zeros(len(users), dtype=bool)
        seed[np.flatnonzero(held)[:count]] = True
        seed[np.flatnonzero(~held)[:300]] = True
        frame[f"at_{k}"] = seed.astype(int)
    return frame


HELD_OUT_REQUESTS = {"type_0": "a0" * 32, "type_1": "b1" * 32}


def _curves(v3, folder, frame, monkeypatch):
    """{type: (its curve before the merge, after)} as the scoring of the frame's one scope reports them."""
    monkeypatch.setattr(v3.score_users.__globals__["train_model"], "__defaults__", (("LOGIT",),))
    evaluation = v3.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=["ROC_CURVE"],
                                                                 post_scope_merge=["ROC_CURVE"])
    folder.mkdir()
    write_scopes(folder, {"s0": frame}, len(frame), HELD_OUT_REQUESTS)
    v3.score_users(output_dir=str(folder), training_data_dir_path=str(folder), model_evaluation_config=evaluation)
    return {a["audience_type"]: (a["pre_scope_merge"]["s0"]["ROC_CURVE"], a["post_scope_merge"]["ROC_CURVE"])
            for a in load_json(folder / "model_quality_report.json")["audiences"]}


def test_quality_is_shown_on_the_noisy_held_out_counts(v3, tmp_path, monkeypatch):
    """A type's quality is shown only where the noisy counts of its held-out seed users and
    other held-out users reach 150. Under each secret, type_0 holds exactly 150 held-out seed
    users and type_1 exactly 149: decided on the exact counts, type_0's quality was always shown
    and type_1's never; decided on the noisy ones, each is shown under some secrets and hidden
    under others, before and after the merge."""
    rng = np.random.default_rng(8)
    users = pd.Series([f"u{i:04d}" for i in range(2500)])
    shown = {150: set(), 149: set()}
    for k, secret in enumerate(GATE_SECRETS):
        monkeypatch.setenv("RESULT_HASH_HASH", secret)
        curves = _curves(v3, tmp_path / f"secret{k}", _held_out_seeds(v3, secret, users, {0: 150, 1: 149}, rng),
                         monkeypatch)
        for audience_type, count in (("type_0", 150), ("type_1", 149)):
            shown[count] |= {roc["auc"] is not None for roc in curves[audience_type]}
    assert shown == {150: {True, False}, 149: {True, False}}, shown


def _on_step(rates, step: float) -> bool:
    return rounded_to(rates, rates, step)


def test_quality_is_shown_from_exactly_150_held_out_seed_users(v3, tmp_path, monkeypatch):
    """Without noise, the minimum of 150 is reached at 150: type_0's quality (exactly 150
    held-out seed users) is shown, before and after the merge, its true-positive rates on the
    step 150 users admit; type_1's (149) is hidden."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    monkeypatch.setattr(v3.privacy.FigureNoise, "draw", lambda noise, figure, group: 0.0)
    users = pd.Series([f"u{i:04d}" for i in range(2500)])
    frame = _held_out_seeds(v3, SECRETS[0], users, {0: 150, 1: 149}, np.random.default_rng(9))
    curves = _curves(v3, tmp_path / "noise_free", frame, monkeypatch)
    assert all(roc["auc"] is not None and _on_step(roc["tpr"], admitted_step(150, 5)) for roc in curves["type_0"])
    assert all(roc == {"auc": None, "fpr": [], "tpr": []} for roc in curves["type_1"])


def test_rates_are_rounded_to_the_step_the_noisy_held_out_counts_admit(v3, tmp_path, monkeypatch):
    """Each rate of a shown curve is rounded to the step the noisy count of the users it is a
    share of admits: 225 held-out seed users, noisy between 200 and 250, admit fiftieths only
    (hundredths need 200 and ten noise scales: one user moves a rate of 200 by half a
    hundredth), the 575 or so other held-out users hundredths (their noisy count the others' fold's
    users less the type's seeds among them, two draws: its margin reads their summed spread). The
    curve keeps its 101 points spread over the thresholds, from (0, 0) to (1, 1)."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[1])
    drawn = {}
    count = v3.privacy.FigureNoise.count

    def recorded(noise, figure, group, value):
        drawn.setdefault(figure, set()).add(count(noise, figure, group, value))
        return count(noise, figure, group, value)

    monkeypatch.setattr(v3.privacy.FigureNoise, "count", recorded)
    users = pd.Series([f"u{i:04d}" for i in range(4000)])
    frame = _held_out_seeds(v3, SECRETS[1], users, {0: 225}, np.random.default_rng(10))
    curves = _curves(v3, tmp_path / "steps", frame, monkeypatch)
    [positives] = drawn["model_quality.test_set_positive_examples_size"]
    [users], [fold_seeds] = drawn["held_out.scope_users"], drawn["held_out.fold_seeds"]
    negatives = users - fold_seeds
    assert "model_quality.test_set_negative_examples_size" not in drawn
    assert 200 <= positives < 250 <= negatives, (positives, negatives)
    for roc in curves["type_0"]:
        assert len(roc["tpr"]) == len(roc["fpr"]) == 101
        assert (roc["fpr"][0], roc["tpr"][0], roc["fpr"][-1], roc["tpr"][-1]) == (0.0, 0.0, 1.0, 1.0)
        assert _on_step(roc["tpr"], admitted_step(positives, 5)) and not _on_step(roc["tpr"], 0.1)
        assert _on_step(roc["fpr"], admitted_step(negatives, 5 * 2 ** 0.5)) and not _on_step(roc["fpr"], 0.02)


def test_each_scope_draws_its_own_gate(v3, tmp_path, monkeypatch):
    """Two scopes hold the same 100 seed users, at the minimum where the noise decides. Each
    scope's gate is keyed by the seed's upload and the scope, so under some secrets one scope
    learns the audience and the other does not; keyed without the scope, both drew one noise
    and always decided alike."""
    rng = np.random.default_rng(4)
    users = [f"u{i:04d}" for i in range(600)]
    frame = pd.DataFrame({"user_id": users, "matchable": 1, "at_0": (np.arange(len(users)) < 100).astype(int),
                          "e0": np.round(rng.normal(0, 1, len(users)), 4)})
    write_scopes(tmp_path, {"app": frame, "web": frame.assign(e0=np.round(rng.normal(0, 1, len(users)), 4))},
                 len(users))
    monkeypatch.setattr(v3.score_users.__globals__["train_model"], "__defaults__", (("LOGIT",),))
    evaluation = v3.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=["ROC_CURVE"], post_scope_merge=[])
    learnt = []
    for secret in GATE_SECRETS:
        monkeypatch.setenv("RESULT_HASH_HASH", secret)
        v3.score_users(output_dir=str(tmp_path), training_data_dir_path=str(tmp_path), model_evaluation_config=evaluation)
        [report] = load_json(tmp_path / "model_quality_report.json")["audiences"]
        learnt.append(tuple(scope in report["pre_scope_merge"] for scope in ("app", "web")))
    assert {True, False} <= {scopes[0] for scopes in learnt}
    assert any(app != web for app, web in learnt), learnt


def test_area_and_jaccard_tell_nothing_the_curve_does_not(v3):
    """C against C plus one held-out seed user, judged on the same noisy held-out counts: where
    the target moves no published point of the curve, the report's area and Jaccard score stay
    the same, though the exact area of the held-out users moved (`curve_read_attack`)."""
    from sklearn.metrics import roc_auc_score
    from curve_read_attack import assert_read_off_the_curve

    scoring = v3.score_users.__globals__
    evaluate_report, counts, privacy = scoring["_evaluate"], scoring["HeldOutCounts"], scoring["privacy"]
    kinds = [v3.ModelEvaluationType.ROC_CURVE, v3.ModelEvaluationType.JACCARD]

    def evaluate(labels, scores, ties, share, seeds, others):
        coarsest = privacy.RATE_STEPS[-1]
        return evaluate_report(kinds, labels, scores, ties, share, None, None, None,
                               counts(seeds, others, (coarsest, coarsest)))

    assert_read_off_the_curve(evaluate, lambda labels, scores: roc_auc_score(labels, privacy.published_scores(scores)))
