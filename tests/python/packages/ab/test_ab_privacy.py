"""The privacy of the AB media package's published figures, on planted data: a few users'
group cannot be told from one or two requests, copies of a group gain nothing, the set of
listed audience types tells nothing, and a computation that fails closed leaves no output."""
import hashlib
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from ab_modules import PUBLISHER_DATA, overlap_metadata, record_request, write_training_index

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from rate_steps import admitted_step, rounded_to  # noqa: E402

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
    write_training_index(folder, ["e0"])
    return users


@pytest.mark.parametrize("seed_size,refused", [(2, True), (200, False)])
def test_a_lookalike_seed_below_the_minimum_is_refused(ab, secret, tmp_path, seed_size, refused):
    users = training_data(tmp_path / "training")
    pd.DataFrame({"user_id": users[:seed_size]}).to_parquet(tmp_path / "seed.parquet", index=False)
    record_request(tmp_path)
    call = dict(output_dir=str(tmp_path), ss=None, seed_audience_path=str(tmp_path / "seed.parquet"),
                training_data_dir_path=str(tmp_path / "training"),
                model_evaluation_config=ab["model_quality"].ModelEvaluationConfig(
                    post_scope_merge=[ab["model_quality"].ModelEvaluationRocCurve()]))
    module = ab["score_users"]
    if refused:
        with pytest.raises(module.MediaDcrError) as raised:
            module.score_users(**call)
        assert raised.value.safe_str() == "The seed audience is too small or holds every user"
        assert not (tmp_path / "scored_users.parquet").exists()
    else:
        assert module.score_users(**call) == 400
        # The quality over every user's out-of-fold score counts the seed users (the draw of the
        # seed gate, keyed by the seed list's request) and the other users: the scored users,
        # drawn once for the publisher's data, less that draw, so the users measured are that one
        # draw of the scored users.
        curve = json.loads((tmp_path / "model_quality.json").read_text())["XGB"]["roc_curve"]["data"]
        # Drawn with the secret bound to the publisher's data the scoring recorded.
        data = ab["publisher_data"].read_recorded(str(tmp_path / "scored_seed.json"))
        noise = module.FigureNoise(data=data)
        seeds = ab["lookalike_audience_statistics"].noisy_seed_size(noise, bytes.fromhex("1" * 64), seed_size)
        assert curve["test_set_positive_examples_size"] == seeds
        users = noise.count("lookalike.scored_users", module.RequestKey(b"publisher-data"), 400)
        assert curve["test_set_size"] == users


def test_a_seed_that_leaves_few_other_users_is_refused_on_their_noisy_count(ab, secret, tmp_path):
    """Seeds that leave exactly 149 or 150 of 400 users outside them: whether a seed gets a model
    is decided on the noisy count of the other users, never on whether it holds every user, so
    each is accepted under some secrets and refused under others; an accepted one publishes that
    count (the users measured less the seed users), at or above the minimum."""
    users = training_data(tmp_path / "training")
    module = ab["score_users"]
    outcomes = {}
    for others in (149, 150):
        folder = tmp_path / str(others)
        folder.mkdir()
        pd.DataFrame({"user_id": users[others:]}).to_parquet(folder / "seed.parquet", index=False)
        record_request(folder)
        for value in SECRETS[:12]:
            secret.setenv("RESULT_HASH_HASH", value)
            out = folder / value[:8]
            out.mkdir()
            call = dict(output_dir=str(out), ss=None, seed_audience_path=str(folder / "seed.parquet"),
                        training_data_dir_path=str(tmp_path / "training"), model_types=["LOGIT"],
                        model_evaluation_config=ab["model_quality"].ModelEvaluationConfig(
                            post_scope_merge=[ab["model_quality"].ModelEvaluationRocCurve()]))
            try:
                module.score_users(**call)
            except module.MediaDcrError as error:
                assert error.safe_str() == "The seed audience is too small or holds every user"
                assert list(out.iterdir()) == []
                outcomes.setdefault(others, set()).add("refused")
                continue
            curve = json.loads((out / "model_quality.json").read_text())["LOGIT"]["roc_curve"]["data"]
            assert curve["test_set_size"] - curve["test_set_positive_examples_size"] >= 150
            outcomes.setdefault(others, set()).add("scored")
    assert outcomes == {149: {"refused", "scored"}, 150: {"refused", "scored"}}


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
    record_request(folder, "scored_seed.json", target_ref="s")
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
    # Each type records the key of its upload; "big_copy" uploaded the same ids as "big".
    keys = {"big": "b" * 64, "big_copy": "b" * 64, "solo_user": "c" * 64, "solo_unknown": "d" * 64}
    # The overlap's published counts, which the insights read back: the big types' 200 users,
    # the others under the minimum (0).
    published = {"big": 200, "big_copy": 200}
    metadata = {t: {"advertiser_count": 1, "overlap_count": published.get(t, 0), "request_key": key}
                for t, key in keys.items()}
    (folder / "overlap" / "overlap.metadata.json").write_text(overlap_metadata(metadata))
    paths["folder"] = folder
    return paths


KEY_MISSING = "The request of these figures is not recorded: its overlap or user list must be computed again"


def without_keys(planted, folder):
    """The planted overlap as an overlap that recorded no request keys (nor the key of its
    data) would leave it."""
    folder.mkdir()
    (folder / "overlap.parquet").write_bytes(open(planted["overlap"], "rb").read())
    metadata = json.loads((planted["folder"] / "overlap" / "overlap.metadata.json").read_text())
    (folder / "overlap.metadata.json").write_text(json.dumps({"audiences": {
        t: {k: v for k, v in entry.items() if k != "request_key"} for t, entry in metadata["audiences"].items()}}))
    return folder


BIG = {"target_ref": "big", "audiences": [{"kind": "advertiser", "id": "big", "audience_type": "big"}]}
# (computation, how it is called on an overlap without keys)
WITHOUT_KEYS = [
    ("insights", lambda ab, spark, planted, overlap, out: ab["insights"].compute_data_insights(
        output_dir=str(out), ss=spark, segments_path=planted["segments"], relevant_users_path=planted["relevant"],
        overlap_path=str(overlap / "overlap.parquet"))),
    ("user list", lambda ab, spark, planted, overlap, out: ab["activation"].create_audience_user_list(
        requested_audience=ab["audience"].requested_audience_from_json(BIG),
        overlap_path=str(overlap / "overlap.parquet"), demographics_path=None, segments_path=planted["segments"],
        relevant_users_path=planted["relevant"], output_dir=str(out), temp_dir=str(out.parent / "scratch"), ss=spark)),
    ("model quality", lambda ab, spark, planted, overlap, out: ab["score_users"].score_users_for_model_evaluation(
        output_dir=str(out), ss=None, overlap_dir=str(overlap), training_data_dir_path=training_folder(out.parent),
        model_types=["LOGIT"])),
]


def training_folder(folder):
    training_data(folder / "training")
    return str(folder / "training")


@pytest.mark.parametrize("name,compute", WITHOUT_KEYS, ids=[c[0] for c in WITHOUT_KEYS])
def test_a_computation_without_the_recorded_request_keys_fails_closed(ab, spark, planted, secret, tmp_path, name,
                                                                      compute):
    """An overlap computed before the types' request keys were recorded: nothing noisy is drawn
    without them (a draw keyed by nothing would be shared by every type), and nothing is written."""
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(ab["audience"].MediaDcrError) as raised:
        compute(ab, spark, planted, without_keys(planted, tmp_path / "overlap"), out)
    assert raised.value.safe_str() == KEY_MISSING
    assert list(out.iterdir()) == []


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
    # "tiny" (3 users) and "outside" (no matched user) are hidden by their draws, which only one
    # draw in some 280 would take to the group minimum.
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
    # About 40 seed users and 40 others are held out of the 400: shown here from 10.
    secret.setattr(module, "MIN_AUDIENCE_SIZE", 10)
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


# Twenty secrets: a noisy figure near a rounding boundary falls on both sides of it.
SECRETS = [f"{i:08x}" + "3" * 56 for i in range(20)]


def written_list(folder, target, users):
    """A user list as the list node writes it: the users, their number with the target, and the
    key of the request (one per target here)."""
    folder.mkdir(parents=True, exist_ok=True)
    pd.DataFrame({"user_id": users}).to_parquet(folder / "users.parquet", index=False)
    record_request(folder, key=hashlib.sha256(target.encode()).hexdigest())
    (folder / "users.metadata.json").write_text(json.dumps({"target_ref": target, "audience_size": len(users)}))
    return str(folder / "users.metadata.json")


def estimated(ab, folder, target, hide=False):
    requested = ab["audience"].requested_audience_from_json(
        {"target_ref": target, "audiences": [{"kind": "advertiser", "id": target, "audience_type": "t"}]})
    return ab["estimate_audience_size"].estimate_audience_size(
        requested_audience=requested, audience_user_list_metadata_path=str(folder / "users.metadata.json"),
        audiences_json_path=str(folder / "none.json"), output_dir=str(folder), require_is_published=False,
        hide_absolute_values=hide)["audience_size"]


# (case, users of the list, the sizes allowed under any secret)
SMALL_LISTS = [("a planted 3-person group", 3, {None}), ("60 users", 60, {None}), ("no user", 0, {None}),
               ("1,000 users", 1000, {900, 1000, 1100})]


@pytest.mark.parametrize("name,count,allowed", SMALL_LISTS, ids=[c[0] for c in SMALL_LISTS])
def test_audience_size_hides_small_lists_under_every_secret(ab, secret, tmp_path, name, count, allowed):
    """A size once the exact count rounded to hundreds: 0 for a 3-person group, that is, "fewer
    than fifty", and a boundary that one user more or less could cross."""
    written_list(tmp_path, "t", [f"u{i:04d}" for i in range(count)])
    sizes = set()
    for value in SECRETS[:4]:
        secret.setenv("RESULT_HASH_HASH", value)
        sizes.add(estimated(ab, tmp_path, "t"))
    assert sizes <= allowed


def test_audience_size_noise_follows_the_users_of_the_list(ab, secret, tmp_path):
    """250 users, exactly on a rounding boundary: the noisy size falls on both sides of it over
    the secrets, so it is no exact count; 1,000 copies of the list under other ids get the size
    of the first (averaging them gains nothing), and a list of other users draws other noise."""
    users = [f"u{i:04d}" for i in range(500)]
    written_list(tmp_path / "a", "a", users[:250])
    written_list(tmp_path / "b", "b", users[250:])
    sizes = {}
    for value in SECRETS:
        secret.setenv("RESULT_HASH_HASH", value)
        sizes[value] = (estimated(ab, tmp_path / "a", "a"), estimated(ab, tmp_path / "b", "b"))
    assert {a for a, _ in sizes.values()} == {200, 300}
    assert any(a != b for a, b in sizes.values())
    secret.setenv("RESULT_HASH_HASH", SECRETS[0])
    copies = []
    for k in range(1000):
        (tmp_path / "a" / "users.metadata.json").write_text(json.dumps({"target_ref": f"copy{k}",
                                                                          "audience_size": 250}))
        copies.append(estimated(ab, tmp_path / "a", f"copy{k}"))
    assert set(copies) == {sizes[SECRETS[0]][0]}


@pytest.mark.parametrize("case,change,message", [
    ("a list of other users than its metadata counts", lambda folder: written_list(folder, "t", ["u1", "u2"]),
     "The audience user list belongs to another audience"),
    ("no list beside the metadata", lambda folder: (folder / "users.parquet").unlink(),
     "The audience user list has not been created"),
    ("no secret", lambda folder: None, "Noise cannot be drawn: the computation's secret is missing or malformed"),
])
def test_audience_size_fails_closed(ab, secret, tmp_path, case, change, message):
    written_list(tmp_path, "t", [f"u{i:04d}" for i in range(300)])
    metadata = (tmp_path / "users.metadata.json").read_text()
    change(tmp_path)
    (tmp_path / "users.metadata.json").write_text(metadata)
    if case == "no secret":
        secret.delenv("RESULT_HASH_HASH")
        # Hidden sizes need no noise.
        assert estimated(ab, tmp_path, "t", hide=True) is None
        (tmp_path / "audience_size.json").unlink()
    with pytest.raises(ab["audience"].MediaDcrError) as raised:
        estimated(ab, tmp_path, "t")
    assert raised.value.safe_str() == message
    assert not (tmp_path / "audience_size.json").exists()


def test_a_retargeting_list_of_a_planted_3_person_group_is_refused(ab, spark, planted, secret, tmp_path):
    """The users of "big" in the segment "tiny" (users 0 to 2): the list node refuses to build
    the list under either of two secrets, writes nothing, and so no size or user list of it
    exists for the advertiser or the publisher."""
    trio = {"target_ref": "trio", "audiences": [
        {"kind": "advertiser", "id": "big", "audience_type": "big"},
        {"kind": "rulebased", "id": "trio", "source_ref": "big", "filters": {
            "boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": "interest",
                                              "values": ["tiny"]}]},
         "mutable": {"name": "Trio", "status": "published"}}]}
    requested = ab["audience"].requested_audience_from_json(trio)
    for value in (SECRET, OTHER_SECRET):
        secret.setenv("RESULT_HASH_HASH", value)
        with pytest.raises(ab["activation"].MediaDcrError) as raised:
            ab["activation"].create_audience_user_list(
                requested_audience=requested, overlap_path=planted["overlap"], demographics_path=None,
                segments_path=planted["segments"], relevant_users_path=planted["relevant"],
                output_dir=str(tmp_path), temp_dir=str(tmp_path / "scratch"), ss=spark)
        assert raised.value.safe_str() == "The audience is too small to create or hand out a user list"
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith("users")] == []


def consistent_denominators(rates, low, high):
    """The whole numbers of users from `low` to `high` of which every rate could be a share."""
    return [n for n in range(low, high + 1)
            if all(any(abs(k / n - rate) < 1e-9 or round(k / n, 2) == rate for k in range(n + 1)) for rate in rates)]


@pytest.fixture(scope="module")
def many_seed_users(ab, tmp_path_factory):
    """2,000 users of whom the type "many" holds the first 1,000 (marked by their embedding):
    its held-out users and seed users are far above the minimum, so their figures are shown."""
    folder = tmp_path_factory.mktemp("ab_quality")
    users = training_data(folder / "training", n=2000, seed_users={f"u{i:04d}" for i in range(1000)})
    (folder / "overlap").mkdir()
    pd.DataFrame({"user_id": users[:1000], "audience_type": "many"}).to_parquet(
        folder / "overlap" / "overlap.parquet", index=False)
    (folder / "overlap" / "overlap.metadata.json").write_text(overlap_metadata({"many": {
        "advertiser_count": 1000, "overlap_count": 1000, "request_key": "e" * 64}}))
    return folder, users


def test_model_quality_rates_are_rounded_and_counts_noised(ab, secret, many_seed_users, tmp_path):
    """The curve of XGB against the exact one of the same scores, rounded; its counts
    within the noise of the held-out users and seed users, and neither they nor the rates give
    back the exact number of held-out seed users."""
    from sklearn.metrics import roc_auc_score

    folder, users = many_seed_users
    module, quality = ab["score_users"], ab["model_quality"]
    table, features, x = module._training_table(str(folder / "training"))
    counts = set()
    for value in (SECRET, OTHER_SECRET):
        secret.setenv("RESULT_HASH_HASH", value)
        # The users held out under this secret, as the evaluation draws them: from the secret bound
        # to the publisher's data it reads and the type's key.
        overlap, training = str(folder / "overlap"), str(folder / "training")
        bound = module.bound(module.FigureNoise(), module.evaluation_data(overlap, training))
        draws = module.TrainingDraws(bound.secret, module.key_of(module.recorded_type_keys(overlap), "many", True))
        scores, labels, test, _ = module._learn(table, features, set(users[:1000]), module.ModelType.XGB,
                                                str(tmp_path), draws, x)
        truth = (int(test.sum()), int(labels[test].sum()))
        report = module.score_users_for_model_evaluation(
            output_dir=str(tmp_path), ss=None, overlap_dir=str(folder / "overlap"),
            training_data_dir_path=str(folder / "training"), model_types=["XGB"],
            model_evaluation_config=quality.ModelEvaluationConfig(
                post_scope_merge=[quality.ModelEvaluationRocCurve(), quality.ModelEvaluationJaccard()]))
        curve = report["XGB"]["many"]["roc_curve"]["data"]
        # Rounded to the step the published noisy held-out counts admit (some 200 of each kind:
        # a fiftieth or a twentieth), the curve at its fixed grid of 101 shares of the users
        # measured, ranked with their ties in the keyed order of the type's key, the area and
        # the Jaccard scores rounded alike.
        seeds = curve["test_set_positive_examples_size"]
        step = admitted_step(min(seeds, curve["test_set_size"] - seeds))
        ids = table["user_id"].to_numpy(dtype=object)[test]
        exact = ab["privacy"].roc_points(scores, labels[test], module.tie_order(ids, draws.secret, draws.request,
                                                                                "model_quality"))
        assert step in (0.02, 0.05) and len(curve["fpr"]) == len(curve["tpr"]) == 101
        assert rounded_to(curve["fpr"] + curve["tpr"], exact["fpr"] + exact["tpr"], step)
        assert rounded_to([curve["auc"]], [roc_auc_score(labels[test], scores)], step)
        jaccard = [point["score"] for point in report["XGB"]["many"]["jaccard"]["data"]["scores"]]
        assert rounded_to(jaccard, jaccard, step)
        published = (curve["test_set_size"], curve["test_set_positive_examples_size"])
        assert all(abs(p - t) <= 60 for p, t in zip(published, truth))
        counts.add(published)
        # Many seed sizes near the true one would give the same true positive rates.
        assert len(consistent_denominators(set(curve["tpr"]), truth[1] - 20, truth[1] + 20)) > 1
    assert truth not in counts and len(counts) == 2


def separated(seeds: int, straggler: bool):
    """Scores of `seeds` seed users above those of 4 * `seeds` others, as the features of an
    audience they separate give them, and with `straggler` one more seed user scoring below
    everyone (a publisher user added to the upload whom the model ranks last)."""
    rng = np.random.default_rng(seeds)
    scores = np.r_[0.6 + 0.4 * rng.random(seeds), 0.5 * rng.random(4 * seeds), [0.0] * straggler]
    labels = np.r_[np.ones(seeds, dtype=int), np.zeros(4 * seeds, dtype=int), [1] * straggler]
    return scores, labels


@pytest.mark.parametrize("seeds", [170, 230])
def test_one_seed_user_more_moves_no_rate_of_one(ab, secret, seeds):
    """Where every seed user is selected (a rate of exactly 1), one more seed user ranked last
    lowers the exact rate by 1 / (P + 1). The model quality rounds its rates to the step its
    noisy counts admit (a twentieth, a fiftieth or a hundredth), at least twice that, and gives
    its curve at a fixed grid of shares of the users. So the curve, its area and the Jaccard
    scores of 1 are the same with the straggler as without. Rounded to hundredths, 170 seed users
    put the straggler's curve at 0.99 before it reached the straggler and its Jaccard scores
    where every seed user is selected at 0.99. (The lookalike statistics, which measure the same
    users in every upload, draw their area: see the noisy decisions.)"""
    module, quality, statistics = ab["score_users"], ab["model_quality"], ab["lookalike_audience_statistics"]
    # The draws of the scoring, bound to the publisher's data it records beside the scores.
    data = ab["publisher_data"].RecordedData(bytes.fromhex(PUBLISHER_DATA))
    noise, key = module.FigureNoise(data=data), bytes.fromhex("e" * 64)
    published = []
    for straggler in (False, True):
        scores, labels = separated(seeds, straggler)
        ties = module.tie_order([f"u{i:04d}" for i in range(len(labels))], noise.secret, key, "model_quality")
        measured = dict(quality.calculate_quality_for_model(
            labels, scores, [quality.ModelEvaluationRocCurve(), quality.ModelEvaluationJaccard()], None, ties))
        # The noisy counts of the seed and of the other users, as the scoring's gate draws them:
        # the scored users, drawn once for the publisher's data, less the seed's count.
        noisy_seed = statistics.noisy_seed_size(noise, key, int(labels.sum()))
        report = module.published_quality(measured, noisy_seed, statistics.noisy_other_size(noise, len(labels),
                                                                                            noisy_seed))
        curve = report["roc_curve"]["data"]
        published.append({"points": list(zip(curve["fpr"], curve["tpr"])), "auc": curve["auc"],
                          "jaccard": [point["score"] for point in report["jaccard"]["data"]["scores"]]})
    # The features separate the seed: the curve, at its fixed grid of 101 shares of the users,
    # goes from (0, 0) straight up to (0, 1) and across.
    points = published[0]["points"]
    assert len(points) == 101 and points[0] == (0.0, 0.0) and points[-1] == (1.0, 1.0)
    assert all(fpr == 0.0 or tpr == 1.0 for fpr, tpr in points) and (0.0, 1.0) in points
    assert published[0]["auc"] == 1.0
    # The Jaccard scores of 1 (every seed user selected, no other user); the others are shares
    # of a fresh sample where the users measured change between uploads.
    full = [k for k, score in enumerate(published[0].pop("jaccard")) if score == 1.0]
    jaccard = published[1].pop("jaccard")
    assert len(full) >= 5 and [jaccard[k] for k in full] == [1.0] * len(full)
    # Every point of the curve with a rate of 1 keeps it with the straggler (the grid's other
    # points select one user more or fewer of the larger population, within a step).
    before, after = published[0].pop("points"), published[1].pop("points")
    assert all(a[1] == 1.0 for b, a in zip(before, after) if b[1] == 1.0)
    assert all(b[0] == 0.0 and a[0] == 0.0 for b, a in zip(before, after) if b[0] == 0.0 and b[1] < 1.0)
    assert published[1] == published[0]


@pytest.mark.parametrize("entry", [{}, [], "", None, 5, "zz" * 32, "ab" * 31, "ab" * 33, {"matching": "ab" * 32}],
                         ids=["empty object", "list", "empty text", "null", "number", "not hex", "short", "long",
                              "an object of digests"])
def test_a_record_naming_no_publisher_data_is_refused(ab, tmp_path, entry):
    """The key of the publisher's data an earlier node recorded is read only as it is written
    (64 hexadecimal digits): anything else, an empty entry included, is no record, and a node
    whose draws need it refuses to draw, as it refuses a file without one."""
    publisher_data = ab["publisher_data"]
    path = tmp_path / "recorded.json"
    path.write_text(json.dumps({"request_key": "1" * 64, publisher_data.RECORDED: entry}))
    assert publisher_data.read_recorded(str(path)) is None
    with pytest.raises(publisher_data.MediaDcrError) as refused:
        publisher_data.required(publisher_data.read_recorded(str(path)), "missing")
    assert refused.value.safe_str() == "missing"
    path.write_text(json.dumps({publisher_data.RECORDED: "2" * 64}))
    assert publisher_data.read_recorded(str(path)).key() == bytes.fromhex("2" * 64)
