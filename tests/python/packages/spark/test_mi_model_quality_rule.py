"""The model quality that media insights v3, v4 and v5 publish, called directly on their
archives: the points per reach chosen by rank among the held-out users (v3's checked against
scikit-learn's full ROC curve; v4's and v5's exactly their share, in the order drawn for ties
that the scoring writes the held-out users in), no held-out count read back from the rounded rates of a curve
(the smallest number of seed users that fits them all used to be the exact count), and no rate
of exactly 1, nor the number of a curve's points, moved by one held-out seed user more."""
import importlib
import inspect
import io
import json
import math
import os

import numpy as np
import pandas as pd
import pytest

from media_rooms import PUBLISHER_DATA, merged_others, record_held_out_others, write_training
from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

ARCHIVE = {"v3": ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz",
           "v4": ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
           "v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"}
# Every reach's list holds at least 150 users (1% of the population is 200), so every reach is
# on offer.
POPULATION, ADDRESSABLE = 20_000, 6_000
# The held-out seed users and other users of the points per reach checked against the curve.
SEEDS, OTHERS = 400, 600


@pytest.fixture(params=sorted(ARCHIVE))
def kx(request, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    monkeypatch.setenv("KX_ENABLE_DEBUG_MODE", "false")
    with imported_package(ARCHIVE[request.param], tmp_path / "package") as package:
        package.version = request.param
        yield package


def available_lookalikes(kx, spark, scored_dir, out):
    out.mkdir()
    if kx.version == "v3":
        kx.compute_available_audiences(output_dir=str(out), scored_users_dir=str(scored_dir), enable_lookalike=True)
    else:
        kx.compute_available_audiences(output_dir=str(out), ss=spark, scored_users_dir=str(scored_dir),
                                       enable_lookalike=True, hide_absolute_values_from_insights=False)
    return json.loads((out / "available_audiences.json").read_text())["available_audiences"]["lookalike"]


def scored_with_test_set(folder, scores, labels):
    """A scoring output of one type ("t") whose held-out users have the given scores and labels;
    its seed (400 users) is on offer, and a third of the population is addressable (reaches
    1 to 30). The offer rounds the held-out users' rates to the step their noisy counts admit
    (hundredths from about 300 of each kind on)."""
    folder.mkdir()
    pd.DataFrame({"score": scores, "label": labels}).to_csv(folder / "test.csv", header=False, index=False)
    (folder / "seeds.csv").write_text("".join(f"s{i}\n" for i in range(400)))
    (folder / "scored.csv").write_text("")
    entry = {"audience_type": "t", "model_name": "XGB", "path": "scored.csv", "seed_users_path": "seeds.csv",
             "test_set_path": "test.csv", "test_set_size": len(labels), "num_users": ADDRESSABLE + 50,
             "num_audience_users_in_overlap": 50, "publisher_population_size": POPULATION,
             "num_scored_users": POPULATION, "num_top_users": ADDRESSABLE,
             "model_quality": {"pre_merge": {}, "post_merge": {"roc_curve": {"data": {
                 "auc": 0.7, "test_set_size": len(labels), "test_set_positive_examples_size": int(sum(labels))}}}},
             "upload": {"total": "12345", "members": 400}}
    (folder / "scored_users.json").write_text(json.dumps({"scored_users": [entry], "publisher_data": PUBLISHER_DATA}))
    # The scoring records the noisy count of the held-out others that its steps read.
    record_held_out_others(folder)


def held_out_scores(ties: bool):
    """1,000 held-out users, 400 of them seed users scoring higher on average (enough of each
    kind that rates are rounded to hundredths); with `ties` the scores take 11 values only,
    without, each user's score is a rank step (in log-odds, ln 2 / 16) from the next."""
    rng = np.random.default_rng(8 if ties else 9)
    labels = np.r_[np.ones(SEEDS, dtype=int), np.zeros(OTHERS, dtype=int)]
    log_odds = rng.normal(size=SEEDS + OTHERS) + 1.2 * labels
    if ties:
        return np.round(1 / (1 + np.exp(-log_odds)), 1), labels
    steps = np.argsort(np.argsort(log_odds)) - (SEEDS + OTHERS) // 2
    return 1 / (1 + np.exp(-steps * math.log(2) / 16)), labels


# The revisions whose points per reach select exactly their share of the held-out users, in
# the order the scoring wrote them: all of them, by the one rule of the shared modules.
BY_RANK = {"v3", "v4", "v5"}


@pytest.mark.parametrize("ties", [True, False])
def test_points_per_reach_are_the_top_ranked_users(kx, spark, tmp_path, ties):
    """The point of reach r selects exactly the ceil(r n / 100) best-ranked of the n held-out
    users, users of equal score in the order of the held-out file (the scoring writes them in an
    order drawn for the upload), as the list at a reach holds exactly its size, and the
    threshold is read as a rate: the mean score of the users ranked nearest the cut, rounded as
    the rates are (v3, v4 and v5 alike). With ties, a block of tied users at the cut selected
    whole would move a rate by its size, by tenths here. The curve has the 101 points of its
    fixed grid."""
    scores, labels = held_out_scores(ties)
    scored_with_test_set(tmp_path / "scored", scores, labels)
    (audience,) = available_lookalikes(kx, spark, tmp_path / "scored", tmp_path / "out")
    order = np.argsort(-scores, kind="stable")
    ranked = scores[order]
    assert [f["reach"] for f in audience["filtered_audiences"]] == list(range(1, 31))
    # The curve's rates are published to hundredths.
    curve = audience["quality"]["roc_curve"]
    assert len(curve["fpr"]) == 101 and all(round(v, 2) == v for v in curve["fpr"] + curve["tpr"])
    moved = 0
    for point in audience["filtered_audiences"]:
        top = math.ceil(point["reach"] * len(scores) / 100)
        threshold = ranked[top - 1]
        published = point["quality"]["roc_curve"]
        # Exactly the top users in the file's order; every rate and the threshold to hundredths.
        chosen = int(labels[order[:top]].sum())
        # The threshold: the mean score of the 200 (two over the step) users ranked nearest
        # the cut, half of them selected.
        start = min(max(top - 100, 0), len(scores) - 200)
        assert published == {"tpr": round(chosen / SEEDS, 2), "fpr": round((top - chosen) / OTHERS, 2),
                             "score": round(float(ranked[start:start + 200].mean()), 2)}, point["reach"]
        moved += published["fpr"] != round(int((scores >= threshold)[labels == 0].sum()) / OTHERS, 2)
    # With ties the blocks at the cut are large: selected whole, most points would differ.
    assert moved >= 25 if ties else moved == 0


@pytest.mark.parametrize("version", sorted(BY_RANK))
def test_one_user_across_a_gap_at_the_cut_moves_no_threshold_by_more_than_a_step(spark, tmp_path, monkeypatch,
                                                                                 version):
    """299 of the 400 held-out seed users score from 0.6 up, the other 701 held-out users under
    0.1, so the reach of 30% (300 users) cuts at the gap; one other user scoring 0.95 instead of
    0.05 (as one training row more can lift a user) makes the score of the 300th user jump from
    under 0.1 to over 0.6. The threshold each reach publishes, a mean over the 200 users ranked
    nearest its cut rounded to hundredths, moves by at most a hundredth at every reach, as a
    rate does for one user."""
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    monkeypatch.setenv("KX_ENABLE_DEBUG_MODE", "false")
    rng = np.random.default_rng(37)
    high = 299
    labels = np.r_[np.ones(SEEDS, dtype=int), np.zeros(OTHERS, dtype=int)]
    base = np.r_[0.6 + 0.4 * rng.random(high), 0.1 * rng.random(SEEDS + OTHERS - high)]
    published, last_selected = [], []
    with imported_package(ARCHIVE[version], tmp_path / "package") as kx:
        kx.version = version
        for lifted in (False, True):
            scores = base.copy()
            scores[-1] = 0.95 if lifted else 0.05
            scored_with_test_set(tmp_path / f"scored{lifted}", scores, labels)
            (audience,) = available_lookalikes(kx, spark, tmp_path / f"scored{lifted}", tmp_path / f"out{lifted}")
            published.append({f["reach"]: f["quality"]["roc_curve"]["score"] for f in audience["filtered_audiences"]})
            last_selected.append(np.sort(scores)[::-1][high])
    assert last_selected[0] < 0.1 and last_selected[1] > 0.6
    assert sorted(published[0]) == sorted(published[1]) == list(range(1, 31))
    moved = {reach: round(published[1][reach] - published[0][reach], 6) for reach in published[0]}
    assert all(abs(change) <= 0.01 for change in moved.values()), moved


def separated(seeds: int, straggler: bool):
    """Held-out users whose `seeds` seed users all score above the 4 * `seeds` others, and with
    `straggler` one more seed user scoring below everyone."""
    rng = np.random.default_rng(seeds)
    scores = np.r_[0.6 + 0.4 * rng.random(seeds), 0.5 * rng.random(4 * seeds), [0.0] * straggler]
    labels = np.r_[np.ones(seeds, dtype=int), np.zeros(4 * seeds, dtype=int), [1] * straggler]
    return scores, labels


def published_rates(kx, scores, labels, jaccard: bool):
    """The rates of the held-out users' ROC curve, and with `jaccard` their Jaccard scores, as
    score_users publishes them (its counts left out: one held-out user more moves their exact
    value, and the upload that adds the user draws them afresh)."""
    score_users = importlib.import_module("kx_media_dcr.score_users")
    noise = kx.privacy.FigureNoise(secret=bytes.fromhex(SANDBOX_RESULT_HASH))
    evaluations = [kx.ModelEvaluationRocCurve()] + [kx.ModelEvaluationJaccard()] * jaccard
    # The users in the order given, ranked as the scoring's drawn order would rank them.
    ties = np.arange(len(scores))
    if kx.version == "v3":
        evaluated = score_users._evaluate(labels, scores, evaluations, scores[:, None], noise, None, ties,
                                          (merged_others(noise, None, labels), 2))
    else:
        rows = pd.DataFrame({"label": labels, "score": scores})
        ranking = score_users.Ranking(None, rows, "label", ties, None, evaluations, merged_others(noise, None, labels), 2)
        evaluated = score_users._evaluate(ranking, noise, scores[:, None])
    evaluated = {name: result["data"] for name, result in evaluated}
    roc = evaluated["roc_curve"]
    return {"fpr": roc["fpr"], "tpr": roc["tpr"], "auc": roc["auc"],
            "jaccard": [p["score"] for p in evaluated["jaccard"]["scores"]] if jaccard else []}


@pytest.mark.parametrize("seeds", [160, 230, 320])
def test_one_seed_user_more_moves_no_rate_of_one(kx, spark, tmp_path, seeds):
    """Where every held-out seed user is selected (a rate of exactly 1), one more held-out seed
    user ranked last lowers the exact rate by 1 / (P + 1); the rates are rounded to a step the
    noisy held-out counts admit (a twentieth, a fiftieth or a hundredth), at least twice that,
    so the offer's points per reach, the curves' rates of exactly 0 or 1, and the scoring's AUC
    and Jaccard scores of 1, are the same with the straggler as without, and both curves have
    the 101 points of the fixed grid (the others of their rates are shares of a fresh sample
    where the held-out users change between uploads: within a step). Rounded to hundredths
    alone, 160 held-out seed users put the straggler's points at 0.99, and its Jaccard scores
    where every seed user is selected (they are checked there alone: Spark's cost a third of a
    second a call)."""
    published = []
    for straggler in (False, True):
        scores, labels = separated(seeds, straggler)
        scored_with_test_set(tmp_path / f"scored{straggler}", scores, labels)
        (audience,) = available_lookalikes(kx, spark, tmp_path / f"scored{straggler}", tmp_path / f"out{straggler}")
        points = {f["reach"]: f["quality"]["roc_curve"]["tpr"] for f in audience["filtered_audiences"]}
        # The reaches that select every seed user but the straggler.
        saturated = [points[reach] for reach in points if reach * len(scores) / 100 >= seeds + 1]
        curve = {field: audience["quality"]["roc_curve"][field] for field in ("fpr", "tpr", "reach", "auc")}
        published.append((saturated, curve, published_rates(kx, scores, labels, seeds == 160)))
    assert len(published[0][0]) >= 5 and set(published[0][0]) == {1.0}
    # The features separate: up to the seed's share of a fifth the curves select seed users
    # only, from it on every seed user; each has the 101 points of the grid.
    for curve in [published[0][1], published[0][2], published[1][1], published[1][2]]:
        assert len(curve["fpr"]) == len(curve["tpr"]) == 101
        assert set(curve["fpr"][:20]) == {0.0} and set(curve["tpr"][20:]) == {1.0}
    for before, after in ((published[0][1], published[1][1]), (published[0][2], published[1][2])):
        for rate in ("fpr", "tpr"):
            step = max(abs(a - b) for a, b in zip(before[rate], after[rate]))
            assert step <= 0.05 + 1e-9, rate
            after[rate] = before[rate] = [v if v in (0.0, 1.0) else None for v in before[rate]]
    assert published[0][2]["auc"] == 1.0
    # The Jaccard scores of 1 (every seed user selected, no other user), where measured; the
    # others are shares of a fresh sample where the held-out users change between uploads.
    full = [k for k, score in enumerate(published[0][2].pop("jaccard")) if score == 1.0]
    jaccard = published[1][2].pop("jaccard")
    assert [jaccard[k] for k in full] == [1.0] * len(full)
    assert len(full) >= 5 if seeds == 160 else not full
    assert published[1] == published[0]


def smallest_fit(values, limit=200):
    """The smallest P up to `limit` such that every value is some k / P rounded to hundredths."""
    values = [v for v in values if v is not None]
    for p in range(1, limit + 1):
        if all(any(round(k / p, 2) == v for k in range(max(0, math.floor(v * p) - 1), math.ceil(v * p) + 2))
               for v in values):
            return p
    return None


def training_data(kx, folder, rng):
    """Training data of 2,500 matchable users in one scope, in the version's own format: "few"
    has 400 seed users (about 80 held out), "many" 1,100 (about 220 held out, and about 280
    other users); the first embedding value carries both."""
    n = 2500
    few = np.zeros(n, dtype=int)
    few[rng.choice(n, size=400, replace=False)] = 1
    many = np.zeros(n, dtype=int)
    many[rng.choice(n, size=1100, replace=False)] = 1
    frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "matchable": 1, "at_1": few, "at_2": many,
                          "e0": rng.normal(size=n) + 1.5 * (few | many), "e1": rng.normal(size=n)})
    types = [{"full_name": name, "one_hot_column": f"at_{number}", "number": number,
              "upload": {"total": str(number), "members": int(frame[f"at_{number}"].sum())}}
             for number, name in ((1, "few"), (2, "many"))]
    if kx.version == "v3":
        folder.mkdir()
        columns = ["user_id", "matchable", "at_1", "at_2", "e0", "e1"]
        frame[columns].to_csv(folder / "scope_0.csv", header=False, index=False)
        index = {"total_num_users_across_scopes": n, "audience_type_columns": types, "scopes": {"NO_SCOPE": {
            "file": "scope_0.csv", "columns": columns, "audience_type_columns": {"few": "at_1", "many": "at_2"}}},
            "publisher_data": PUBLISHER_DATA}
        (folder / "scopes.json").write_text(json.dumps(index))
        return
    write_training(folder, frame.assign(scope="NO_SCOPE"), feature_columns=["e0", "e1"], scopes=["NO_SCOPE"],
                   total_num_users_across_scopes=n, audience_type_columns=types)


def test_no_held_out_count_is_read_from_the_rounded_rates(kx, spark, tmp_path):
    """A seed of 400 users has about 80 held out: its curve's true-positive rates, multiples of
    1/80 rounded to hundredths, gave back 80 as the smallest count fitting them all. Its
    quality is now withheld (fewer than 150 held-out seed users), while that of a seed of 1,100
    is published; no published set of rates fits the exact held-out count of its type."""
    training_data(kx, tmp_path / "training", np.random.default_rng(21))
    scored = tmp_path / "scored"
    scored.mkdir()
    evaluation = kx.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[kx.ModelEvaluationRocCurve()])
    extra = {} if kx.version == "v3" else {"ss": spark}
    kx.score_users(output_dir=str(scored), training_data_dir_path=str(tmp_path / "training"),
                   model_evaluation_config=evaluation, model_types=[kx.ModelType.LOGIT], **extra)
    document = json.loads((scored / "scored_users.json").read_text())
    entries = {e["audience_type"]: e for e in document["scored_users"]}
    published = {}  # type -> the sets of true-positive rates published for it
    for name, entry in entries.items():
        curve = ((entry["model_quality"] or {}).get("post_merge") or {}).get("roc_curve")
        if curve:
            published.setdefault(name, []).append(curve["data"]["tpr"])
    # The lookalike offers publish the curve again, and its points per reach.
    for name in entries:
        entries[name]["model_name"] = "XGB"  # the offers read the gradient-boosted model's entries
    (scored / "scored_users.json").write_text(json.dumps({**document, "scored_users": list(entries.values())}))
    for audience in available_lookalikes(kx, spark, scored, tmp_path / "out"):
        if audience["quality"]:
            published.setdefault(audience["audience_type"], []).append(audience["quality"]["roc_curve"]["tpr"])
        points = [f["quality"]["roc_curve"]["tpr"] for f in audience["filtered_audiences"] if f["quality"]]
        if points:
            published.setdefault(audience["audience_type"], []).append(points)
    leaks = []
    for name, sets in published.items():
        test = pd.read_csv(scored / entries[name]["test_set_path"], header=None, names=["score", "label"])
        positives = int(test["label"].sum())
        leaks += [(name, positives) for rates in sets if smallest_fit(rates) == positives]
    assert not leaks
    assert "few" not in published and entries["few"]["model_quality"] == {}
    assert entries["many"]["model_quality"]["post_merge"]["roc_curve"]["data"]["auc"] > 0.7


def tied_training(folder, upload_total: str) -> None:
    """Training data of 2,500 matchable users in one scope whose two embedding values take four
    and three values only, so the model gives one score to each of twelve blocks of users and
    the held-out users tie in blocks of some 40; 1,100 seed users, more of them at a higher
    first value, have the lowest ids, so users ordered by id put the seed users of a block
    first."""
    rng = np.random.default_rng(31)
    n = 2_500
    e0, e1 = rng.integers(0, 4, n), rng.integers(0, 3, n)
    weight = rng.random(n) * (1 + e0)
    label = np.zeros(n, dtype=int)
    label[np.argsort(-weight, kind="stable")[:1_100]] = 1
    order = np.argsort(-label, kind="stable")  # the seed users first, then by id
    frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": "NO_SCOPE", "matchable": 1,
                          "at_0": label[order], "e0": e0[order].astype(float), "e1": e1[order].astype(float)})
    write_training(folder, frame, feature_columns=["e0", "e1"], scopes=["NO_SCOPE"], total_num_users_across_scopes=n,
                   audience_type_columns=[{"full_name": "t", "one_hot_column": "at_0", "number": 0,
                                           "upload": {"total": upload_total, "members": 1_100}}])


@pytest.mark.parametrize("version", sorted(BY_RANK - {"v3"}))
def test_held_out_users_of_equal_score_are_written_in_a_drawn_order(tmp_path, monkeypatch, version):
    """The scoring writes the held-out users best first, users of equal score in an order drawn
    for the upload, not by their ids: the points per reach cut that order at exactly their
    share, so which users of a tied block at the cut a point selects must be drawn afresh for
    every upload. Here the ids put every block's seed users first; in the file they are mixed
    in every large block, for two uploads, and the same upload writes the same file again."""
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    with imported_package(ARCHIVE[version], tmp_path / "package") as kx:
        evaluation = kx.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[kx.ModelEvaluationRocCurve()])
        files = {}
        for name, upload in (("first", "11"), ("again", "11"), ("other", "12")):
            tied_training(tmp_path / f"training_{name}", upload)
            out = tmp_path / f"scored_{name}"
            out.mkdir()
            kx.score_users(output_dir=str(out), training_data_dir_path=str(tmp_path / f"training_{name}"),
                           model_evaluation_config=evaluation, model_types=[kx.ModelType.XGB])
            (entry,) = json.loads((out / "scored_users.json").read_text())["scored_users"]
            files[name] = (out / entry["test_set_path"]).read_text()
    assert files["again"] == files["first"]
    for name in ("first", "other"):
        held = pd.read_csv(io.StringIO(files[name]), header=None, names=["score", "label"])
        # Ranked best first as every ranking reads scores: in steps of the rank step.
        ranking_scores = inspect.unwrap(kx.score_users).__globals__["ranked_order"].__globals__["ranking_scores"]
        assert (np.diff(ranking_scores(held["score"].to_numpy())) <= 0).all(), name
        blocks = [block["label"].to_numpy() for _, block in held.groupby("score", sort=False) if len(block) >= 20]
        mixed = [labels for labels in blocks if 0 < labels.sum() < len(labels)]
        assert len(mixed) >= 6, (name, len(mixed))
        # Ordered by id, a block's seed users would all come before its other users.
        assert all((np.diff(labels) > 0).any() for labels in mixed), name


@pytest.mark.parametrize("kind", ["XGB", "LOGIT", "KNN"])
@pytest.mark.parametrize("version", sorted(BY_RANK - {"v3"}))
def test_every_written_score_is_at_the_step_its_order_reads(tmp_path, monkeypatch, version, kind):
    """The list of scored users and the held-out users' file rank by scores rounded to the
    rank step, and they show those scores, not the model's raw ones: a raw score tells a
    difference the order ignores (one seed's own training row moves a score by less than a
    step). Continuous embeddings give every model kind raw scores off the step; each file is
    checked to show its scores at the step, best first."""
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    with imported_package(ARCHIVE[version], tmp_path / "package") as kx:
        kx.version = version
        published = importlib.import_module(f"{kx.__name__}.privacy").published_scores
        training_data(kx, tmp_path / "training", np.random.default_rng(41))
        scored = tmp_path / "scored"
        scored.mkdir()
        evaluation = kx.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[kx.ModelEvaluationRocCurve()])
        kx.score_users(output_dir=str(scored), training_data_dir_path=str(tmp_path / "training"),
                       model_evaluation_config=evaluation, model_types=[kx.ModelType(kind)])
        entries = {e["audience_type"]: e for e in json.loads((scored / "scored_users.json").read_text())["scored_users"]}
        files = [(entries[name]["path"], 1, 3) for name in ("few", "many")]
        # The larger seed's quality is shown, so its held-out users are written too.
        files.append((entries["many"]["test_set_path"], 0, 2))
        for path, column, width in files:
            frame = pd.read_csv(scored / path, header=None)
            assert frame.shape[1] == width and len(frame) > 100, path
            scores = frame[column].to_numpy(dtype=float)
            assert np.array_equal(scores, published(scores)), (path, scores[:5])
            assert (np.diff(scores) <= 0).all(), path
            # The step leaves the scores apart where the model tells users apart.
            assert len(np.unique(scores)) > 5, path
