"""Every decision of the AB media package on a count is taken on its noisy value, at the minimum
itself: groups of exactly the minimum audience size are shown or refused according to their
own draws, so both outcomes occur, and each outcome agrees with the noisy figure published
for the group. Many groups are audience types of one upload (each its own key and draw), so
one run of a computation decides for all of them."""
import json
import math
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from ab_modules import overlap_metadata, record_request, write_training_index

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from entered_draws import drawn_counts, registered_entered  # noqa: E402
from noise_draws import DrawLog  # noqa: E402

SECRET = "0dd5ea1e" + "4" * 56
MINIMUM = 150
# Audience types of exactly the minimum audience size, each of other ids, and types of twice
# that size, which the noise never hides.
EDGE_TYPES = [f"edge{k}" for k in range(10)]
WIDE_TYPES = [f"wide{k}" for k in range(8)]


def user(i: int) -> str:
    return f"u{i:04d}"


@pytest.fixture(scope="module")
def edge_room(ab, spark, tmp_path_factory):
    """2,400 publisher users, each in the segment "all" and in "even" or "odd", and every twelfth
    in "few" (about a dozen users of each type, far under the insights group minimum of 50). The
    upload: the type "edge<k>" holds the ids of users 150k to 150k + 149 (exactly the minimum
    audience size), "wide<k>" those of users 300k to 300k + 299: each id in one type of each
    kind at most, within the two types an id counts in. The overlap is computed once, with
    noise, under SECRET."""
    folder = tmp_path_factory.mktemp("ab_edges")
    publisher_users = 2 * MINIMUM * len(WIDE_TYPES)
    users = [user(i) for i in range(publisher_users)]
    frames = {
        "matching": pd.DataFrame({"user_id": users, "matching_id": [f"m{i:04d}" for i in range(publisher_users)]}),
        "audiences": pd.DataFrame([(f"m{i:04d}", t) for k, t in enumerate(EDGE_TYPES)
                                   for i in range(MINIMUM * k, MINIMUM * (k + 1))]
                                  + [(f"m{i:04d}", t) for k, t in enumerate(WIDE_TYPES)
                                     for i in range(2 * MINIMUM * k, 2 * MINIMUM * (k + 1))],
                                  columns=["matching_id", "audience_type"]),
        "segments": pd.DataFrame([(u, s) for i, u in enumerate(users)
                                  for s in ("all", ("even", "odd")[i % 2]) + (("few",) if i % 12 == 0 else ())],
                                 columns=["user_id", "segment"]),
        "relevant": pd.DataFrame({"user_id": users}),
    }
    paths = {}
    for name, frame in frames.items():
        paths[name] = str(folder / f"{name}.parquet")
        frame.to_parquet(paths[name], index=False)
    overlap_dir = folder / "overlap"
    overlap_dir.mkdir()
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("RESULT_HASH_HASH", SECRET)
        paths["entries"] = ab["overlap"].overlap_basic(
            audiences_path=paths["audiences"], matching_path=paths["matching"], output_dir=str(overlap_dir),
            temp_dir=str(folder / "scratch"), add_noise=True, ss=spark)
    paths["overlap"] = str(overlap_dir / "overlap.parquet")
    paths["folder"] = folder
    return paths


def test_overlap_and_insights_show_a_type_of_the_minimum_size_on_its_noisy_counts(ab, spark, edge_room, monkeypatch):
    """Ten types of exactly 150 matched users: the overlap shows some of them (at their noisy
    size, from 150 on) and hides the others (0); the insights show the rows of the types whose
    overlap shows (its draw read back as the type's size) and no row of the others, nor any row of a group under 50
    users by its noisy count ("few"). Every user of a type is in the segment "all": its noisy
    count, clipped to the type's noisy size, shows a share of at most 1, and exactly 1 where the
    clip bites (where the group's draw exceeds the type's, as it does for about half the types
    of 300 users); the count shown is never above that size."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    overlap = {t: entry["overlap_count"] for t, entry in edge_room["entries"].items() if t in EDGE_TYPES}
    assert {count >= MINIMUM for count in overlap.values()} == {True, False}
    assert all(count == 0 or count >= MINIMUM for count in overlap.values())
    out = edge_room["folder"] / "insights"
    out.mkdir()
    ab["insights"].compute_data_insights(output_dir=str(out), ss=spark, segments_path=edge_room["segments"],
                                         relevant_users_path=edge_room["relevant"], overlap_path=edge_room["overlap"])
    rows = {a["audience_type"]: a["aggregations"][0] for a in json.loads((out / "segments.json").read_text())["audiences"]}
    assert sorted(rows) == sorted(EDGE_TYPES + WIDE_TYPES)
    shown = {t for t, aggregation in rows.items() if aggregation["rows"]}
    assert set(WIDE_TYPES) < shown and shown != set(EDGE_TYPES + WIDE_TYPES)
    assert shown & set(EDGE_TYPES) == {t for t, count in overlap.items() if count >= MINIMUM}
    shares, publisher = [], set()
    insights = ab["insights"]
    # The insights' draws, bound to the publisher's data they read.
    noise = insights.FigureNoise(data=ab["request_keys"].audience_data(
        spark, edge_room["overlap"], edge_room["relevant"], edge_room["segments"], None))
    for audience_type in shown:
        groups = {row[0]: dict(zip(rows[audience_type]["columns"], row)) for row in rows[audience_type]["rows"]}
        assert "few" not in groups and "all" in groups
        assert all(group["count_users_overlap"] >= 50 for group in groups.values())
        every = groups["all"]
        shares.append(every["share_in_overlap"])
        publisher.add(every["addressable_audience_size"])
        # The type's noisy size, as the share of "all" gives it back, reaches the minimum.
        assert every["count_users_overlap"] / every["share_in_overlap"] >= MINIMUM - 10
        # Its users all in "all": the group's count, clipped to the type's noisy size (the
        # overlap's draw of its 150 or 300 users keyed by its upload), is shown no larger.
        size = edge_room["entries"][audience_type]["overlap_count"]
        assert every["count_users_overlap"] <= insights.round_to(size, 10)
    assert max(shares) == 1.0 and all(0.0 < share <= 1.0 for share in shares)
    # The publisher's users of the group draw their noise from the group alone: one figure for
    # every type.
    assert len(publisher) == 1


def test_a_user_list_of_the_minimum_size_is_created_on_its_noisy_size(ab, spark, edge_room, monkeypatch):
    """The lists of six types of exactly 150 users: some are created and some refused, with
    nothing written; a created list's published size estimate is shown, and the estimate of a
    refused one (its users written anyway, as an older node would have) is hidden."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    activation, estimate = ab["activation"], ab["estimate_audience_size"]
    outcomes = set()
    for audience_type in EDGE_TYPES[:6]:
        requested = ab["audience"].requested_audience_from_json(
            {"target_ref": audience_type,
             "audiences": [{"kind": "advertiser", "id": audience_type, "audience_type": audience_type}]})
        out = edge_room["folder"] / f"list_{audience_type}"
        out.mkdir()
        try:
            activation.create_audience_user_list(
                requested_audience=requested, overlap_path=edge_room["overlap"], demographics_path=None,
                segments_path=edge_room["segments"], relevant_users_path=edge_room["relevant"], output_dir=str(out),
                temp_dir=str(edge_room["folder"] / "scratch"), ss=spark)
            created = True
        except activation.MediaDcrError as error:
            assert error.safe_str() == "The audience is too small to create or hand out a user list"
            assert list(out.iterdir()) == []
            created = False
            key = ab["request_keys"].list_request_key(requested, ab["request_keys"].recorded_type_keys(
                str(edge_room["folder"] / "overlap")), None)
            pd.DataFrame({"user_id": [user(i) for i in range(MINIMUM)]}).to_parquet(out / "users.parquet", index=False)
            # The key of the data the list node bound its draw to, recorded as it records it.
            data = ab["request_keys"].audience_data(spark, edge_room["overlap"], edge_room["relevant"],
                                                    edge_room["segments"], None)
            ab["request_keys"].write_key(str(out / "users.request.json"), key, data)
            (out / "users.metadata.json").write_text(json.dumps({"target_ref": audience_type, "audience_size": MINIMUM}))
        size = estimate.estimate_audience_size(
            requested_audience=requested, audience_user_list_metadata_path=str(out / "users.metadata.json"),
            audiences_json_path=str(out / "none.json"), output_dir=str(out), require_is_published=False,
            hide_absolute_values=False)["audience_size"]
        assert (size is not None) == created and (size is None or size >= 200)
        outcomes.add(created)
    assert outcomes == {True, False}


def scored(folder, held_out, others, hits_first=0):
    """Scored users: `held_out` held-out seed users and `others` other users, the first
    `hits_first` seed users scored above everyone, the rest at random."""
    folder.mkdir(parents=True, exist_ok=True)
    scores = np.random.default_rng(11).random(held_out + others)
    scores[:hits_first] += 2.0
    labels = np.arange(held_out + others) < held_out
    pd.DataFrame({"user_id": [user(i) for i in range(held_out + others)], "score": scores,
                  "is_seed": labels, "is_test_seed": labels}).to_parquet(folder / "scored_users.parquet", index=False)
    record_request(folder, "scored_seed.json", target_ref="s")
    return str(folder)


SECRETS = [f"{i:08x}" + "6" * 56 for i in range(1, 9)]


def test_lookalike_statistics_of_a_seed_of_the_minimum_size_are_decided_on_its_noisy_size(ab, tmp_path, monkeypatch):
    """Exactly 150 held-out seed users: the statistics are refused under some secrets and shown
    under others, and where shown the seed's published (noisy, rounded) size is at least 200."""
    statistics = ab["lookalike_audience_statistics"]
    folder = scored(tmp_path / "s", MINIMUM, 1000)
    outcomes = set()
    for value in SECRETS:
        monkeypatch.setenv("RESULT_HASH_HASH", value)
        try:
            result = statistics.lookalike_audience_statistics(scored_users_dir=folder)
        except statistics.MediaDcrError as error:
            assert error.safe_str() == "The seed audience is too small or holds every user"
            outcomes.add("refused")
            continue
        assert result["number_of_test_seed_users"] >= 200
        outcomes.add("shown")
    assert outcomes == {"refused", "shown"}


class _RecordedNoise:
    """Noise of one secret that records every count drawn: {(figure, key): exact count}."""

    def __init__(self, module, secret: bytes):
        self.noise, self.counts = module.FigureNoise(secret=secret), {}

    def count(self, figure, group, value):
        self.counts[(figure, group.key())] = value
        return self.noise.count(figure, group, value)


@pytest.mark.parametrize("rank", [0, 1, 29, 30, 150, 300, 301, 605, 1500])
def test_a_seed_user_enters_a_bounded_number_of_draws_wherever_it_ranks(ab, rank):
    """The statistics of 2,000 scored users, once with no seed user and once with one seed user
    ranked `rank` (from 0), drawn with one secret and one seed key: the draws whose count the user
    changes (or that only the second run makes) are those the user enters. Through its bands
    between reaches and a tree of them, that is at most six, the seed's size among them, however
    many reaches find the user (a count drawn afresh at every reach would put a top-ranked user in
    31 draws)."""
    statistics = ab["lookalike_audience_statistics"]
    scores = -np.arange(2000, dtype=float)
    entered, recalls = [], []
    for labels in (np.zeros(2000, dtype=int), (np.arange(2000) == rank).astype(int)):
        noise = _RecordedNoise(statistics, bytes.fromhex(SECRETS[0]))
        rows = statistics.reach_statistics(scores, labels, np.argsort(-scores), noise=noise, seed_key=b"k" * 32)
        entered.append(noise.counts)
        recalls.append([row["recall"] for row in rows])
    before, after = entered
    changed = {key for key in after if before.get(key) != after[key]}
    assert 1 <= len(changed) <= 6 and "lookalike.seed_users" in {figure for figure, _ in changed}
    # The counts found are non-decreasing over the reaches, so are the recalls.
    assert all(r == sorted(r) and 0.0 <= min(r) and max(r) <= 1.0 for r in recalls)


def test_the_area_under_the_curve_of_the_statistics_is_drawn(ab):
    """The lookalike statistics measure every scored user in every upload: their exact area under
    the curve was the same for an upload with one more id of nobody, while one member more moved
    it (across a rounding step now and then). The area comes from a noisy count of the pairs it
    counts, one draw keyed by the seed list's request: an exact re-upload gets the same area,
    every other request a fresh draw of spread 10 * sqrt(2) over the smaller count (0.047 for 300
    seed users), and over many requests the mean is the exact area."""
    statistics = ab["lookalike_audience_statistics"]
    rng = np.random.default_rng(3)
    scores, labels = rng.random(1200), (np.arange(1200) < 300).astype(int)
    scores[:300] += 0.3
    exact = statistics.area_under_roc(statistics.evaluated_scores(scores), labels)
    noise = statistics.FigureNoise(secret=bytes.fromhex(SECRETS[0]))
    areas = [statistics.noisy_area_under_roc(scores, labels, noise, bytes([k]) * 32, 300, 900) for k in range(200)]
    assert statistics.noisy_area_under_roc(scores, labels, noise, bytes([7]) * 32, 300, 900) == areas[7]
    assert abs(np.mean(areas) - exact) < 0.01 and 0.035 < np.std(areas) < 0.06


def test_a_seed_user_enters_the_band_nodes_the_registry_enters(ab):
    """The seed users found at the reaches draw one count per node of the band tree but its root
    (the seed's size, drawn already): a seed user ranked in any band enters the nodes that hold
    its band, as many as the registry enters for the figure (five besides the root for the 31
    bands of the 30 reaches), and the run of the statistics takes one draw per other node."""
    statistics = ab["lookalike_audience_statistics"]
    bands = len(statistics.REACHES) + 1
    nodes = [node for node in statistics.band_tree(bands) if node != (0, bands)]
    entered = max(sum(first <= band < end for first, end in nodes) for band in range(bands))
    assert entered == registered_entered("ab", statistics.HITS_FIGURE) == 5
    log = DrawLog()
    log.patch(ab["privacy"])
    noise = statistics.FigureNoise(secret=bytes.fromhex(SECRET))
    scores = np.random.default_rng(5).random(1000)
    statistics.found_at_reaches(np.cumsum(scores > 0.7), [statistics.reach_count(r, 1000) for r in statistics.REACHES],
                                300, noise, b"seed list")
    assert drawn_counts(log) == {statistics.HITS_FIGURE: len(nodes)}


def test_the_found_counts_keep_the_accuracy_of_one_draw_per_reach(ab):
    """221 seed users scored above 1,797 others (every reach from 11% on finds all of them), over
    forty secrets: the seed users found at each reach, read back from the published precision,
    are within the spread of one draw of the true count (a Laplace draw of scale 10: 14.1) on
    average over the reaches, and at every saturated reach the recall is close to 1."""
    statistics = ab["lookalike_audience_statistics"]
    scores = np.random.default_rng(11).random(2018)
    scores[:221] += 2.0
    labels = (np.arange(2018) < 221).astype(int)
    sizes = np.ceil(2018 * np.array(statistics.REACHES) / 100)
    true = np.minimum(sizes, 221)
    errors, saturated = [], []
    for k in range(40):
        noise = statistics.FigureNoise(secret=k.to_bytes(4, "little") + b"\x5a" * 28)
        rows = statistics.reach_statistics(scores, labels, np.argsort(-scores), noise=noise,
                                           seed_key=bytes([k]) * 32)
        errors.append(np.array([row["precision"] for row in rows]) * sizes - true)
        saturated += [row["recall"] for row in rows if row["reach"] >= 11]
    assert np.sqrt(np.mean(np.square(errors))) < 14.1
    assert np.mean(saturated) > 0.95


def test_model_quality_of_a_type_is_shown_on_its_noisy_held_out_counts(ab, tmp_path, monkeypatch):
    """Twenty types of 750 of 2,000 users each (about 150 of them held out, a fifth): the quality
    is shown for some and withheld for others; where it is shown, the published noisy counts of
    the held-out seed users and of the other held-out users each reach the minimum."""
    rng = np.random.default_rng(14)
    users = [user(i) for i in range(2000)]
    training = tmp_path / "training"
    training.mkdir()
    pq.write_table(pa.table({"user_id": users, "e0": rng.normal(size=2000),
                             "one_hot": pa.array([[] for _ in users], pa.list_(pa.int32()))}),
                   training / "training_data.parquet")
    write_training_index(training, ["e0"])
    overlap = tmp_path / "overlap"
    overlap.mkdir()
    types = {f"t{k}": sorted(rng.choice(2000, 750, replace=False)) for k in range(20)}
    pd.DataFrame([(user(i), t) for t, members in types.items() for i in members],
                 columns=["user_id", "audience_type"]).to_parquet(overlap / "overlap.parquet", index=False)
    (overlap / "overlap.metadata.json").write_text(overlap_metadata({
        t: {"advertiser_count": 750, "overlap_count": 750, "request_key": f"{k + 1:064x}"}
        for k, t in enumerate(types)}))
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    report = ab["score_users"].score_users_for_model_evaluation(
        output_dir=str(tmp_path), ss=None, overlap_dir=str(overlap), training_data_dir_path=str(training),
        model_types=["LOGIT"])["LOGIT"]
    assert sorted(report) == sorted(types)
    shown = [quality["roc_curve"]["data"] for quality in report.values() if quality is not None]
    assert 0 < len(shown) < len(types)
    for curve in shown:
        seeds = curve["test_set_positive_examples_size"]
        assert seeds >= MINIMUM and curve["test_set_size"] - seeds >= MINIMUM


# The sizes every decision on an audience is taken on: a type's overlap, a user list, a seed.
SIZES = [("overlap", "overlap_count"), ("activation", "noisy_list_size"),
         ("lookalike_audience_statistics", "noisy_seed_size")]


@pytest.mark.parametrize("module,function", SIZES, ids=[f for _, f in SIZES])
def test_a_size_of_nobody_is_drawn_like_a_size_of_one(ab, module, function):
    """Under forty secrets, the size of nobody and the size of one user draw the same noise (one
    more user moves the published size by at most one): the size of nobody is shown above 0 as
    often as the noise takes it there, so a size above 0 tells nothing about a member."""
    size = getattr(ab[module], function)
    published = {users: [size(ab[module].FigureNoise(secret=bytes.fromhex(value)), b"k" * 32, users)
                         for value in [f"{k:08x}" + "9" * 56 for k in range(40)]] for users in (0, 1)}
    assert all(one - nobody in (0, 1) for nobody, one in zip(published[0], published[1]))
    assert 10 <= sum(value > 0 for value in published[0]) <= 30


def test_seed_users_found_at_a_reach_never_exceed_the_reachs_size(ab):
    """A seed of 200 users ranked above 1,800 others: the first ten reaches (20 to 200 users)
    hold seed users alone, so the count found at each is its whole size, drawn from bands of
    other sizes. Over twenty secrets no published count exceeds what its reach holds (nor the
    seed's noisy size), and the reach's size binds at some of them: a recall above the reach's
    size over the seed's would tell that more seed users were found than the reach holds."""
    statistics = ab["lookalike_audience_statistics"]
    n, seed = 2000, 200
    hits_so_far = np.cumsum(np.arange(n) < seed)
    sizes = [math.ceil(n * reach / 100) for reach in statistics.REACHES]
    bound = 0
    for k in range(20):
        noise = statistics.FigureNoise(secret=k.to_bytes(4, "little") + b"\x3c" * 28)
        key = bytes([k]) * 32
        positives = statistics.noisy_seed_size(noise, key, seed)
        found = statistics.found_at_reaches(hits_so_far, sizes, positives, noise, key)
        assert all(0 <= hits <= min(size, positives) for hits, size in zip(found, sizes)), (k, found)
        bound += sum(hits == size for hits, size in zip(found, sizes) if size <= seed)
    assert bound >= 10, bound
