"""The rules by which the SQLite media insights packages publish figures derived from user
counts, each under a table of secrets on a room of a few hundred users, with groups placed at
the rooms' minimums so that every noisy decision goes both ways: each published figure is the
privacy module's draw for its figure name and for the key of what the requester uploaded
(never of which ids matched), and every decision (a row shown, a list handed out, an offer,
a model quality shown) agrees with the noisy figure, never the exact count."""
import functools
import json
import math
import sys

import numpy as np
import pandas as pd
import pytest

from hidden_quality import held_out_room, seed_share, sizes_given_back
from mi_package_rooms import ARCHIVES, ARCHIVE_OF, computation_noise, imported_package, room_config
from rate_steps import admitted_step, grid_curve_step, multiples_of
from test_mi_package_figures import GATE_SECRETS
from test_mi_package_privacy import write_csv, write_json

MINIMUM, ROW_MINIMUM = 150, 100
TOO_SMALL_OVERLAP = "The overlap of the requested audience type is too small to be activated"
TOO_SMALL_EXCLUSION = "The exclusion-targeting audience of the requested audience type is too small to be handed out"


def _users(first, last):
    return [f"u{i:03d}" for i in range(first, last)]


# 600 publisher users: u000-u349 in "sports", u350-u449 in "music", u450-u599 in "news"; the
# matching dataset repeats the pair (u000, m000), which counts once.
SEGMENT_OF = {**{u: "sports" for u in _users(0, 350)}, **{u: "music" for u in _users(350, 450)},
              **{u: "news" for u in _users(450, 600)}}
# The ids uploaded per type: "big" matches 300 users, all of "sports" (its sports count is its
# whole overlap); "wide" 450, whose music row holds exactly 100 users and whose exclusion list
# exactly 150; "edge" exactly 150 users (all of "news") and 10 ids nobody holds; "none" only
# ids nobody holds.
UPLOADS = {"big": ["m" + u[1:] for u in _users(0, 300)], "wide": ["m" + u[1:] for u in _users(0, 450)],
           "edge": ["m" + u[1:] for u in _users(450, 600)] + [f"z{i:03d}" for i in range(10)],
           "none": [f"z{i:03d}" for i in range(100, 120)]}
MATCHED = {"big": 300, "wide": 450, "edge": 150, "none": 0}


def ingested(kx, root, matching, segments, audiences) -> str:
    """Ingests the room's datasets (which no secret changes) into `root`."""
    i = str(root)
    kx.ingest_segments(output_dir=i, csv_path=write_csv(root / "s.csv", segments))
    kx.ingest_audiences(output_dir=i, csv_path=write_csv(root / "a.csv", audiences))
    kx.ingest_matching(output_dir=i, audiences_db_path=f"{i}/audiences.db",
                       matching_csv_path=write_csv(root / "m.csv", matching))
    kx.compute_relevant_users(db_path=f"{i}/relevant_users.db", output_dir=i, segments_path=f"{i}/segments.db")
    return i


def per_secret(kx, root):
    """(secret, its output folder) for each secret of the table, the secret set and the overlap
    computed with the rooms' minimum while the caller works."""
    i = str(root)
    for number, secret in enumerate(GATE_SECRETS):
        out = root / f"secret{number}"
        out.mkdir()
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("RESULT_HASH_HASH", secret)
            kx.overlap_basic(db_path=f"{out}/overlap.db", matching_path=f"{i}/matching.db",
                             audiences_path=f"{i}/audiences.db", output_dir=str(out),
                             min_overlap_size_in_statistics=MINIMUM)
            yield secret, out


@pytest.fixture(scope="module")
def counts_room(tmp_path_factory):
    """The ingested room, and for each secret the published overlap, insights, available
    audiences and hand-outs of the v3 archive."""
    root = tmp_path_factory.mktemp("rules")
    results = {}
    with imported_package(ARCHIVES / ARCHIVE_OF["v3"], root / "package") as kx:
        i = ingested(kx, root, [(u, "m" + u[1:]) for u in SEGMENT_OF] + [("u000", "m000")], list(SEGMENT_OF.items()),
                     [(m, t) for t, ids in UPLOADS.items() for m in ids])
        for secret, out in per_secret(kx, root):
            o = str(out)
            kx.compute_data_insights(db_path=f"{o}/db.db", segments_path=f"{i}/segments.db",
                                     relevant_users_path=f"{i}/relevant_users.db", overlap_path=f"{o}/overlap.db",
                                     min_postmatch_postround_segment_size=ROW_MINIMUM,
                                     min_overlap_size_in_statistics=MINIMUM, output_dir=o)
            kx.compute_available_audiences(output_dir=o, overlap_path=f"{o}/overlap.db",
                                           matching_path=f"{i}/matching.db", enable_retargeting=True,
                                           enable_exclusion_targeting=True)
            handed = {}
            for audience_type, kind in (("edge", "retarget"), ("wide", "exclusion_targeting")):
                users = out / f"{kind}.csv"
                try:
                    kx.get_activated_audience(
                        requested_audience=kx.RequestedAudience(audience_type, kind),
                        activated_audiences_path=write_json(out / "activated.json", {"activated_audiences": [
                            {"audience_type": audience_type, "activation_type": kind, "is_published": True}]}),
                        lookalike_audiences_dir=o, lookalike_audiences_config_path=f"{o}/none.json",
                        overlap_db_path=f"{o}/overlap.db", matching_db_path=f"{i}/matching.db",
                        output_csv_path=str(users), output_dir=o, enable_retargeting=True,
                        enable_exclusion_targeting=True)
                    handed[kind] = users.read_text().split()
                except kx.MediaDcrError as error:
                    handed[kind] = (error.safe_str(), users.exists())
            # The overlap and the exclusion sizes are keyed by the matching data, the insights by
            # every dataset they count (no demographics: the empty digest).
            noise = computation_noise(kx, [f"{o}/overlap.db"])
            insights_noise = computation_noise(kx, [f"{o}/overlap.db", f"{i}/segments.db", f"{i}/relevant_users.db"],
                                               demographics=kx.privacy.DataDigest())
            uploads = {t: kx.privacy.upload_digest(ids, noise.secret) for t, ids in UPLOADS.items()}
            keys = {t: kx.db.type_key(uploads[t], t) for t in UPLOADS}
            results[secret] = {
                "overlap": {e["audience_type"]: e for e in
                            json.loads((out / "overlap.json").read_text())["overlap_statistics"]},
                "insights": json.loads((out / "segments.json").read_text()),
                "available": json.loads((out / "available_audiences.json").read_text())["available_audiences"],
                "handed": handed, "uploads": uploads, "keys": keys,
                "count": lambda figure, key, exact, minimum=0, n=noise, m=insights_noise: kx.db.published_count(
                    m if figure.startswith("insights.") else n, figure, key, exact, minimum),
                "publisher_key": kx.db.publisher_key, "type_key": kx.db.type_key}
    return results


def test_overlap_sizes_are_the_draws_for_what_was_uploaded(counts_room):
    """Each type's advertiser size and overlap are the noise of their figures for the digest of
    the ids uploaded for the type (never of the users they matched), 0 below 150, the overlap
    never above the advertiser size; every uploaded type is listed, "none" with 0."""
    shown = set()
    for secret, run in counts_room.items():
        for audience_type, key in run["keys"].items():
            advertiser = run["count"]("overlap.advertiser_size", key, len(set(UPLOADS[audience_type])), MINIMUM)
            overlap = min(run["count"]("overlap", key, MATCHED[audience_type], MINIMUM), advertiser)
            assert run["overlap"][audience_type] == {"audience_type": audience_type, "advertiser_size": advertiser,
                                                     "overlap_size": overlap}, (secret, audience_type)
        shown.add(run["overlap"]["edge"]["overlap_size"] > 0)
    assert shown == {True, False}  # the type of exactly 150 users is shown under some secrets only


def test_insights_rows_follow_their_noisy_counts(counts_room):
    """Rows under 100 users are left out, decided on their noisy count ("wide"'s music row of
    exactly 100 users is shown under some secrets only); every row of a type whose published
    overlap is 0 is left out; a row's count never exceeds its segment's published size nor its
    type's published overlap, and its shares stay within [0, 1]. "big" lies wholly in sports,
    so its noisy sports count would exceed its noisy overlap under some secrets: clipped. "wide"
    holds the whole of "music" and 350 users besides: its noisy music count exceeds the music
    segment's noisy size under some secrets, while its overlap stays far above both: clipped to
    the segment's size."""
    music_rows, clipped, clipped_to_segment = set(), False, False
    for secret, run in counts_room.items():
        insights = run["insights"]
        assert insights["total_publisher"] == run["count"]("insights.total_publisher", run["publisher_key"](), 600)
        by_type = {a["audience_type"]: a for a in insights["audiences"]}
        assert sorted(by_type) == sorted(UPLOADS)
        for audience_type, audience in by_type.items():
            overlap = run["overlap"][audience_type]["overlap_size"]
            (aggregation,) = audience["aggregations"]
            rows = [dict(zip(aggregation["columns"], row)) for row in aggregation["rows"]]
            if not overlap:
                assert rows == [], (secret, audience_type)
            for row in rows:
                assert ROW_MINIMUM <= row["count_users_overlap"] <= min(overlap, row["addressable_audience_size"])
                assert 0 <= row["share_in_overlap"] <= 1 and 0 <= row["share_in_addressable_audience"] <= 1
                segment = run["count"]("insights.addressable_audience_size", run["publisher_key"]("interest",
                                                                                                 row["interest"]),
                                       sum(1 for s in SEGMENT_OF.values() if s == row["interest"]))
                assert row["addressable_audience_size"] == segment
        wide_music = run["count"]("insights.count_users_overlap", run["type_key"](run["uploads"]["wide"], "wide",
                                                                                  "interest", "music"), 100)
        shown = any(r[0] == "music" for r in by_type["wide"]["aggregations"][0]["rows"])
        music_rows.add(shown)
        if wide_music < ROW_MINIMUM:
            assert not shown, secret
        music = run["count"]("insights.addressable_audience_size", run["publisher_key"]("interest", "music"), 100)
        if wide_music > music >= ROW_MINIMUM:
            # Shown at the segment's size, never at its own count (the overlap is far above both).
            [row] = [r for r in by_type["wide"]["aggregations"][0]["rows"] if r[0] == "music"]
            assert row[-2:] == [music, music], (secret, row)
            clipped_to_segment = True
        big_sports = run["count"]("insights.count_users_overlap", run["type_key"](run["uploads"]["big"], "big",
                                                                                  "interest", "sports"), 300)
        clipped |= big_sports > run["overlap"]["big"]["overlap_size"]
    assert music_rows == {True, False} and clipped and clipped_to_segment


def test_lists_are_handed_out_on_the_published_sizes(counts_room):
    """"edge" matches exactly 150 users: its retargeting list is handed out exactly where its
    published overlap reaches 150. "wide" leaves exactly 150 users out: its exclusion list is
    handed out exactly where its published (noisy) exclusion size reaches 150, which is the
    draw of "exclusion_targeting.size" for the type's upload. A refusal writes nothing."""
    outcomes = set()
    everyone = sorted(SEGMENT_OF)
    for secret, run in counts_room.items():
        sizes = {e["audience_type"]: e["size"] for e in run["available"]["exclusion_targeting"]}
        for audience_type, size in sizes.items():
            assert size == run["count"]("exclusion_targeting.size", run["keys"][audience_type],
                                        600 - MATCHED[audience_type], MINIMUM), (secret, audience_type)
        retargeted, excluded = run["handed"]["retarget"], run["handed"]["exclusion_targeting"]
        if run["overlap"]["edge"]["overlap_size"] >= MINIMUM:
            assert retargeted == _users(450, 600), secret
        else:
            assert retargeted == (TOO_SMALL_OVERLAP, False), secret
        if sizes.get("wide", 0) >= MINIMUM:
            assert excluded == everyone[450:], secret
        else:
            assert excluded == (TOO_SMALL_EXCLUSION, False), secret
        outcomes.add((isinstance(retargeted, list), isinstance(excluded, list)))
    assert {r for r, _ in outcomes} == {True, False} and {e for _, e in outcomes} == {True, False}


# Two types of 149 and 150 matched users: the overlap statistics of the room publish 0 or at
# least 150, so the minimum the nodes after them keep is seen only on statistics computed
# without noise or minimum.
MINIMUM_USERS = _users(0, 299)
MINIMUM_UPLOADS = {"short": MINIMUM_USERS[:149], "full": MINIMUM_USERS[149:]}


def _overlap_of_149_and_150(kx, folder, minimum=None):
    """The overlap statistics of the types "short" (149 users) and "full" (150), computed without
    noise (and with the given minimum) into `folder`."""
    o = str(folder)
    kx.ingest_audiences(output_dir=o, csv_path=write_csv(folder / "a.csv", [
        ("m" + u[1:], audience_type) for audience_type, ids in MINIMUM_UPLOADS.items() for u in ids]))
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                       matching_csv_path=write_csv(folder / "m.csv", [(u, "m" + u[1:]) for u in MINIMUM_USERS]))
    kx.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db",
                     audiences_path=f"{o}/audiences.db", output_dir=o, add_noise=False,
                     min_overlap_size_in_statistics=minimum)


@pytest.mark.parametrize("version", ["v0", "v3"])
def test_a_count_at_the_minimum_is_published(tmp_path, version):
    """A count of exactly the minimum is published, one under it is not: without noise, the
    overlap statistics publish the type of 150 matched users and 0 for the type of 149, and a
    model's quality is shown from 150 held-out seed users and 150 others, its counts published,
    but not from 149 of either."""
    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package") as kx:
        _overlap_of_149_and_150(kx, tmp_path, MINIMUM)
        noise, key = kx.privacy.FigureNoise(enabled=False), kx.privacy.RequestKey(b"upload")
        shown = [kx.quality_figures.quality_shown(noise, key, *counts) for counts in ((150, 150), (149, 150), (150, 149))]
        counts = [kx.quality_figures.published_quality_count(noise, "test_set_size", key, n) for n in (150, 149)]
    statistics = {s["audience_type"]: s["overlap_size"]
                  for s in json.loads((tmp_path / "overlap.json").read_text())["overlap_statistics"]}
    assert (statistics, shown, counts) == ({"short": 0, "full": 150}, [True, False, False], [150, None])


@pytest.mark.parametrize("version", ["v0", "v3"])
def test_the_retargeting_hand_out_keeps_its_own_minimum(tmp_path, version):
    """No type of fewer than 150 users reaches the offer or the hand-out through the room; the
    hand-out keeps its own minimum of 150 all the same: it refuses the type of 149 matched users
    and writes nothing, and hands out the type of 150."""
    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package") as kx:
        o = str(tmp_path)
        _overlap_of_149_and_150(kx, tmp_path)
        for audience_type, ids in MINIMUM_UPLOADS.items():
            listed = tmp_path / f"{audience_type}.csv"
            arguments = dict(output_dir=o, overlap_path=f"{o}/overlap.db", output_csv_path=str(listed),
                             audience_type=audience_type)
            if len(ids) < MINIMUM:
                with pytest.raises(kx.MediaDcrError) as caught:
                    kx.retargeting(**arguments)
                assert (caught.value.safe_str(), listed.exists()) == (TOO_SMALL_OVERLAP, False)
            else:
                kx.retargeting(**arguments)
                assert listed.read_text().split() == ids


def test_the_insights_keep_their_own_minimum_on_the_published_overlap(tmp_path):
    """The insights keep the minimum of 150 on the overlap the statistics published, whatever
    those statistics did: with every user in one segment, the type of 149 matched users shows
    no rows and the type of 150 shows its row."""
    with imported_package(ARCHIVES / ARCHIVE_OF["v3"], tmp_path / "package") as kx:
        o = str(tmp_path)
        kx.ingest_segments(output_dir=o, csv_path=write_csv(tmp_path / "s.csv", [(u, "news") for u in MINIMUM_USERS]))
        kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")
        _overlap_of_149_and_150(kx, tmp_path)
        kx.compute_data_insights(db_path=f"{o}/insights.db", segments_path=f"{o}/segments.db",
                                 relevant_users_path=f"{o}/relevant_users.db", overlap_path=f"{o}/overlap.db",
                                 min_postmatch_postround_segment_size=ROW_MINIMUM, min_overlap_size_in_statistics=MINIMUM,
                                 output_dir=o, add_noise=False)
    statistics = {s["audience_type"]: s["overlap_size"]
                  for s in json.loads((tmp_path / "overlap.json").read_text())["overlap_statistics"]}
    rows = {a["audience_type"]: [r[0] for g in a["aggregations"] for r in g["rows"]]
            for a in json.loads((tmp_path / "segments.json").read_text())["audiences"]}
    assert statistics == {"short": 149, "full": 150}
    assert rows == {"short": [], "full": ["news"]}


# ---------------------------------------------------------------- scoring

SCORED_USERS = 1750
# "offer" has a seed of exactly 150 users (offered where its noisy size reaches 150); "quality"
# 750, about 150 of them held out (its quality shown where the noisy held-out counts reach 150).
SEEDS = {"offer": 150, "quality": 750}


@pytest.fixture(scope="module")
def scored_room(tmp_path_factory):
    """Per secret, the scoring (with a post-merge evaluation) and the available audiences of
    the v3 archive, the v0 archive's available audiences on the same scoring, and what the
    rule says of them."""
    root = tmp_path_factory.mktemp("scored")
    rng = np.random.default_rng(17)
    users = [f"u{i:04d}" for i in range(SCORED_USERS)]
    segments = rng.choice(["sports", "news", "music", "travel"], size=SCORED_USERS, p=[0.4, 0.2, 0.2, 0.2])
    chosen = {}
    for name, size in SEEDS.items():
        weights = np.where(segments == "sports", 4.0, 1.0)
        chosen[name] = sorted(rng.choice(SCORED_USERS, size=size, replace=False, p=weights / weights.sum()).tolist())
    runs = {}
    with imported_package(ARCHIVES / ARCHIVE_OF["v3"], root / "v3") as kx:
        i = ingested(kx, root, [(u, "m" + u[1:]) for u in users], list(zip(users, segments)),
                     [(f"m{k:04d}", name) for name, ids in chosen.items() for k in ids])
        evaluation = kx.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[kx.ModelEvaluationRocCurve()])
        for secret, out in per_secret(kx, root):
            o = str(out)
            kx.prepare_training_data(db_path=f"{o}/training.db", segments_file=f"{i}/segments.db",
                                     merged_db_path=f"{o}/overlap.db", relevant_users_path=f"{i}/relevant_users.db",
                                     matching_db_path=f"{i}/matching.db", output_dir=o)
            kx.score_users(output_dir=o, training_data_dir_path=o, model_evaluation_config=evaluation)
            kx.compute_available_audiences(output_dir=o, scored_users_dir=o, enable_lookalike=True)
            noise = computation_noise(kx, scored=out / "scored_users.json")
            scoring = sys.modules["kx_media_dcr.score_users"]
            expected = {}
            for entry in json.loads((out / "scopes.json").read_text())["audience_type_columns"]:
                key = kx.db.type_key(kx.db.upload_from_entry(entry["upload"]), entry["full_name"])
                seeds = len(chosen[entry["full_name"]])
                # The seeds are held out by the type's fold, the other users by one fold of the
                # secret alone, whose users of the one scope are counted for the publisher's data.
                is_seed = np.isin(np.arange(SCORED_USERS), chosen[entry["full_name"]])
                of_seeds = kx.model_quality.held_out_users(pd.Series(users), scoring.fold_key(noise.secret, key))
                of_others = kx.model_quality.held_out_users(pd.Series(users),
                                                            kx.privacy.others_fold_key(noise.secret))
                positives = int((of_seeds & is_seed).sum())
                others = (noise.count("held_out.home_users",
                                      kx.privacy.RequestKey(kx.privacy.PUBLISHER_REQUEST, "scope", scoring.NO_SCOPE),
                                      int(of_others.sum()))
                          - noise.count("held_out.fold_seeds", kx.privacy.RequestKey(key, "merged"),
                                        int((of_others & is_seed).sum())))
                noisy = noise.count(kx.quality_figures.POSITIVES_FIGURE, key, positives)
                expected[entry["full_name"]] = {
                    "step": max(admitted_step(noisy), admitted_step(others, scale=10 * math.sqrt(2))),
                    "offered": kx.db.published_count(noise, "seed_audience_size", key, seeds, MINIMUM) >= MINIMUM,
                    "quality_shown": min(noisy, others) >= MINIMUM,
                    "test_set_size": noisy + others if noisy + others >= MINIMUM else None}
            runs[secret] = {"out": out, "expected": expected, "v3": json.loads(
                (out / "available_audiences.json").read_text())["available_audiences"]["lookalike"],
                "scored": {e["audience_type"]: e for e in
                           json.loads((out / "scored_users.json").read_text())["scored_users"]}}
    with imported_package(ARCHIVES / ARCHIVE_OF["v0"], root / "v0") as kx:
        for secret, run in runs.items():
            older = run["out"] / "v0"
            older.mkdir()
            with pytest.MonkeyPatch.context() as patch:
                patch.setenv("RESULT_HASH_HASH", secret)
                kx.compute_available_audiences(output_dir=str(older), scored_users_dir=str(run["out"]),
                                               enable_lookalike=True)
            run["v0"] = json.loads((older / "available_audiences.json").read_text())["available_audiences"]
    return runs


def test_a_lookalike_audience_is_offered_on_its_seeds_noisy_size(scored_room):
    """A seed of exactly 150 users is offered (v3, and v0 for computes v0 to v2) exactly where
    the draw of "seed_audience_size" for the type's upload reaches 150, with that size."""
    outcomes = set()
    for secret, run in scored_room.items():
        offered = run["expected"]["offer"]["offered"]
        outcomes.add(offered)
        v3 = {e["audience_type"]: e for e in run["v3"]}
        assert ("offer" in v3) == offered, secret
        assert ("offer" in {e["audience_type"] for e in run["v0"]}) == offered, secret
        assert "quality" in v3
        if offered:
            assert v3["offer"]["seed_audience_size"] >= MINIMUM
    assert outcomes == {True, False}


def test_model_quality_is_shown_on_the_noisy_held_out_counts(scored_room):
    """About 150 of the 750 seed users of "quality" are held out (by a fold keyed with the
    secret and the type's upload): its quality, in the scoring and in the offer, is shown
    exactly where the noisy counts of its held-out seed and other users both reach 150, with
    the noisy held-out count as its test-set size, and its points per reach only then. Its
    rates are those of its held-out users' scores rounded to the step the smaller of the noisy
    held-out counts admits (a twentieth under 200 plus ten noise scales, a fiftieth under 300),
    each curve at its fixed grid of 101 shares of the held-out users ranked best first."""
    outcomes, steps = set(), set()
    for secret, run in scored_room.items():
        expected = run["expected"]["quality"]
        outcomes.add(expected["quality_shown"])
        quality = run["scored"]["quality"]["model_quality"]
        (offer,) = [e for e in run["v3"] if e["audience_type"] == "quality"]
        if expected["quality_shown"]:
            assert quality["post_merge"]["roc_curve"]["data"]["auc"] > 0.55, secret
            assert offer["quality"]["roc_curve"]["test_set_size"] == expected["test_set_size"], secret
            assert all(f["quality"] for f in offer["filtered_audiences"]), secret
            held_out = pd.read_csv(run["out"] / run["scored"]["quality"]["test_set_path"], header=None,
                                   names=["score", "label"])
            step = expected["step"]
            steps.add(step)
            for curve in (quality["post_merge"]["roc_curve"]["data"], offer["quality"]["roc_curve"]):
                assert grid_curve_step(curve["fpr"], curve["tpr"], held_out["label"].tolist(), [step]) == step, \
                    (secret, step)
            assert offer["quality"]["roc_curve"]["reach"] == [float(k) for k in range(101)], secret
            points = [f["quality"]["roc_curve"][rate] for f in offer["filtered_audiences"] for rate in ("tpr", "fpr")]
            assert multiples_of(points + [offer["quality"]["roc_curve"]["auc"]], step), secret
        else:
            assert quality == {} and offer["quality"] is None, secret
            assert all(f["quality"] is None for f in offer["filtered_audiences"]), secret
        # The seed of 150 has some 30 users held out: never shown.
        assert run["scored"].get("offer", {}).get("model_quality") in (None, {}), secret
    assert outcomes == {True, False} and steps - {0.01}


@pytest.mark.parametrize("n", [1100, 1113])
def test_points_per_reach_are_taken_by_rank(tmp_path, monkeypatch, n):
    """The v3 offer's point for reach r selects exactly the ceil(r n / 100) best-ranked held-out
    users, in the order the scoring wrote them (best first, users of equal score in its drawn
    order), never every user tied with the last of them: its rates are those users' shares of
    the seed and other held-out users, its score the rounded mean of the 200 scores about the
    cut. The scores separate the seed users well, in long runs of one label, and many tie (to
    three digits). With 1,100 users r n / 100 is whole, where a product in floating point can
    exceed it (0.07 * 1100 is not 77); with 1,113 it never is, so the ceiling takes one user
    more than the floor would. Some 440 of them are seed users: enough of each kind that the
    rates are rounded to hundredths."""
    monkeypatch.setenv("RESULT_HASH_HASH", GATE_SECRETS[0])
    rng = np.random.default_rng(23)
    raw = np.round(rng.random(n), 3)
    raw_labels = (raw + rng.normal(0, 0.1, n) > 0.6).astype(int)
    # Written as the scoring writes them: best first, ties in a drawn order.
    written = np.lexsort((rng.permutation(n), -raw))
    scores, labels = raw[written], raw_labels[written]
    pd.DataFrame({"score": scores, "label": labels}).to_csv(tmp_path / "test.csv", header=False, index=False)
    (tmp_path / "seeds.csv").write_text("".join(f"s{i}\n" for i in range(400)))
    (tmp_path / "scored.csv").write_text("")
    entry = {"audience_type": "t", "model_name": "XGB", "path": "scored.csv", "seed_users_path": "seeds.csv",
             "test_set_path": "test.csv", "test_set_size": n, "num_users": 3050, "num_audience_users_in_overlap": 50,
             "num_scored_users": 10_000, "num_top_users": 3000, "publisher_population_size": 10_000, "model_quality": {}, "upload": {"total": "1", "members": 400},
             # The scoring's record of the noisy count of the held-out others, here their exact count.
             "held_out_others": int(n - labels.sum()), "held_out_others_draws": 2}
    (tmp_path / "scored_users.json").write_text(json.dumps({"scored_users": [entry], "publisher_data": {
        "training": {"total": "7", "rows": 3050}}}))
    with imported_package(ARCHIVES / ARCHIVE_OF["v3"], tmp_path / "package") as kx:
        kx.compute_available_audiences(output_dir=str(tmp_path), scored_users_dir=str(tmp_path), enable_lookalike=True)
    (offer,) = json.loads((tmp_path / "available_audiences.json").read_text())["available_audiences"]["lookalike"]
    assert [f["reach"] for f in offer["filtered_audiences"]] == list(range(2, 31))
    positives = labels.sum()
    inclusive = 0
    for point in offer["filtered_audiences"]:
        top = math.ceil(point["reach"] * n / 100)
        band = scores[min(max(top - 100, 0), n - 200):][:200]
        assert point["quality"]["roc_curve"] == {"tpr": round(labels[:top].sum() / positives, 2),
                                                 "fpr": round((top - labels[:top].sum()) / (n - positives), 2),
                                                 "score": round(float(band.mean()), 2)}, point["reach"]
        inclusive += int((scores >= scores[top - 1]).sum() > top)
    # Many reaches cut inside a run of tied scores: the tie-inclusive rule would select more.
    assert inclusive >= 5
    # Rounded to hundredths as the offer's curve is: some 440 held-out seed users and 660 others
    # admit them.
    curve = offer["quality"]["roc_curve"]
    assert grid_curve_step(curve["fpr"], curve["tpr"], labels.tolist(), [0.01]) == 0.01


def test_jaccard_scores_compare_the_users_above_each_threshold(tmp_path):
    """The Jaccard score at threshold t compares the seed users with the users scoring above t,
    not at it, as scikit-learn's does: the scores of a nearest-neighbour model are multiples of
    1/25, and many of them are thresholds themselves."""
    from sklearn.metrics import jaccard_score

    rng = np.random.default_rng(29)
    scores = rng.integers(0, 26, 500) / 25
    labels = (rng.random(500) < scores).astype(int)
    with imported_package(ARCHIVES / ARCHIVE_OF["v3"], tmp_path / "package") as kx:
        published = kx.ModelEvaluationJaccard().evaluate(labels, scores, None)["scores"]
    assert published == [{"score": jaccard_score(labels, scores > step / 100, zero_division=0.0), "threshold": step / 100}
                         for step in range(101)]


@pytest.mark.parametrize("version", ["v0", "v3"])
def test_reach_sizes_are_exact_in_the_offer_and_the_list(tmp_path, version):
    """The size the offer states at a reach and the number of users the list at that reach
    holds are one exact whole part (6% of 3,000 users is 180, not 179.99...)."""
    import importlib

    from reach_sizes import check_exact_sizes

    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package"):
        offers = importlib.import_module("kx_media_dcr.lookalike_offers")
        check_exact_sizes(importlib.import_module("kx_media_dcr.quality_figures"), offers.addressable_ratio,
                          offers.lookalike_size)


@pytest.mark.parametrize("secret", GATE_SECRETS[:2])
def test_under_hiding_no_offer_figure_of_v3_gives_back_the_withheld_seed_size(tmp_path, monkeypatch, secret):
    """A seed of 9,000 of the 10,000 scored users binds the v3 offer: shown, its addressable size
    is the scored users less the seed's noisy size less the margin, so that noisy size follows
    from it. Hidden, the seed size is null and the addressable size is the largest reach on offer
    (a whole percentage of the population): the scored users less the margin less it is not the
    withheld size, and every reach's size is its share of the population."""
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    (tmp_path / "seeds.csv").write_text("".join(f"s{i}\n" for i in range(9_000)))
    # The best-ranked 3,000 users, a third of them outside the seed.
    (tmp_path / "scored.csv").write_text("".join(f"s{i},0.9,1\n" if i % 3 else f"o{i},0.9,0\n" for i in range(3_000)))
    entry = {"audience_type": "t", "model_name": "XGB", "path": "scored.csv", "seed_users_path": "seeds.csv",
             "test_set_path": None, "num_users": 3_000, "num_audience_users_in_overlap": 2_700,
             "num_scored_users": 10_000, "num_top_users": 3_000, "publisher_population_size": 10_000,
             "model_quality": {}, "upload": {"total": "1", "members": 9_000}}
    (tmp_path / "scored_users.json").write_text(json.dumps({"scored_users": [entry], "publisher_data": {
        "training": {"total": "7", "rows": 9_000}}}))
    offers = {}
    with imported_package(ARCHIVES / ARCHIVE_OF["v3"], tmp_path / "package") as kx:
        margin = math.ceil(kx.quality_figures.OFFER_MARGIN_SCALES * kx.privacy.NOISE_SCALE)
        for hidden in (False, True):
            kx.compute_available_audiences(output_dir=str(tmp_path), scored_users_dir=str(tmp_path),
                                           enable_lookalike=True, hide_absolute_values_from_insights=hidden)
            (offers[hidden],) = json.loads((tmp_path / "available_audiences.json").read_text())[
                "available_audiences"]["lookalike"]
        # The lists created under the same setting hold what the hidden offer states, and a reach
        # the shown offer lists beyond it is refused.
        reaches_of = {key: [audience["reach"] for audience in offer["filtered_audiences"]]
                      for key, offer in offers.items()}
        listed = {}
        for reach in sorted(set(reaches_of[False]) - set(reaches_of[True])) + [max(reaches_of[True])]:
            (tmp_path / "activated.json").write_text(json.dumps({"activated_audiences": [
                {"audience_type": "t", "activation_type": "lookalike", "reach": reach, "exclude_seed_audience": True}]}))
            lists = tmp_path / f"lists_{reach}"
            lists.mkdir()
            create = functools.partial(kx.create_activated_audiences, output_dir=str(lists),
                                       scored_users_dir=str(tmp_path),
                                       activated_audiences_path=str(tmp_path / "activated.json"),
                                       hide_absolute_values_from_insights=True)
            if reach not in reaches_of[True]:
                with pytest.raises(Exception, match="not on offer"):
                    create()
                continue
            create()
            (listed,) = json.loads((lists / "activated_audience_users.json").read_text())["activated_audiences"]
            listed["users"] = len((lists / listed["users_file"]).read_text().split())
    shown, hidden = offers[False], offers[True]
    withheld = shown["seed_audience_size"]
    assert shown["addressable_audience_size"] == 10_000 - withheld - margin < 3_000
    reaches = [audience["reach"] for audience in hidden["filtered_audiences"]]
    assert hidden["seed_audience_size"] is None and reaches
    assert hidden["addressable_audience_size"] == 10_000 * max(reaches) // 100
    assert 10_000 - margin - hidden["addressable_audience_size"] != withheld
    for audience in hidden["filtered_audiences"]:
        assert abs(audience["size"] - 10_000 * audience["reach"] // 100) <= 1, audience
    assert listed["num_users"] == hidden["filtered_audiences"][-1]["size"] == listed["users"]


@pytest.mark.parametrize("version", ["v1", "v3"])
def test_under_hiding_the_model_quality_gives_back_no_seed_size(tmp_path, monkeypatch, version):
    """Shown, a curve at the fixed grid gives the seed's share of the held-out users back (with
    the published population, the seed size) well within 25%, and each point per reach alike.
    Where the room hides absolute values the report and the offer publish of each evaluation
    its area alone: every rate, share, Jaccard score, distance and count is null, and no reach
    has a point."""
    monkeypatch.setenv("RESULT_HASH_HASH", GATE_SECRETS[0])
    held_out_room(tmp_path, 2_000, 10_000)
    config = tmp_path / "config.json"
    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package") as kx:
        reports, offers = {}, {}
        for hidden in (False, True):
            config.write_text(room_config(version, hide=hidden, model_evaluation={"postScopeMerge": ["ROC_CURVE"]}))
            kx.load_config(str(config))
            kx.retrieve_model_quality_report(output_dir=str(tmp_path), scored_users_dir=str(tmp_path))
            report = json.loads((tmp_path / "model_quality.json").read_text())
            (entry,) = report.get("reports") or report["reports_by_model"][0]["reports_by_audience"]
            reports[hidden] = entry["model_quality"]
            if version == "v3":
                kx.compute_available_audiences(output_dir=str(tmp_path), scored_users_dir=str(tmp_path),
                                               enable_lookalike=True, hide_absolute_values_from_insights=hidden)
                (offers[hidden],) = json.loads((tmp_path / "available_audiences.json").read_text())[
                    "available_audiences"]["lookalike"]
    assert reports[False]["post_merge"]["roc_curve"]["data"]["fpr"] and reports[False]["sample_size"] == {"a": 4000}
    # Shown, the held-out counts beside the curve give the seed size back.
    assert sizes_given_back(reports[False]["post_merge"]["roc_curve"]["data"], 10_000, 2_000)
    hidden = reports[True]
    assert hidden["sample_size"] is None
    for entry in (hidden["post_merge"]["roc_curve"], *hidden["pre_merge"]["roc_curve"]):
        assert sizes_given_back(entry["data"], 10_000, 2_000) == {}
    withheld = {"fpr": None, "tpr": None, "auc": 0.8, "test_set_size": None, "test_set_positive_examples_size": None}
    assert hidden["post_merge"]["roc_curve"]["data"] == withheld
    assert hidden["post_merge"]["jaccard"]["data"] == {"scores": None}
    assert hidden["post_merge"]["distance_to_embedding"]["data"] == {"rolling_full": None, "rolling_hundred": None}
    assert hidden["pre_merge"]["roc_curve"] == [{"scope": "a", "data": withheld}]
    if version == "v3":
        shown = offers[False]["quality"]["roc_curve"]
        assert len(shown["fpr"]) == 101 and shown["test_set_size"] == 2_000
        assert seed_share(shown) == pytest.approx(0.2, rel=0.1)
        assert sizes_given_back(shown, 10_000, 2_000)
        assert all(f["quality"] for f in offers[False]["filtered_audiences"])
        curve = offers[True]["quality"]["roc_curve"]
        assert curve["auc"] is not None and sizes_given_back(curve, 10_000, 2_000) == {}
        assert {k: v for k, v in curve.items() if k != "auc"} == {"fpr": None, "tpr": None, "reach": None,
                                                                  "test_set_size": None}
        assert offers[True]["filtered_audiences"] and all(f["quality"] is None
                                                          for f in offers[True]["filtered_audiences"])
