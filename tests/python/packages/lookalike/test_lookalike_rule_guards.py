"""Rules of the lookalike packages that a room without embeddings cannot show, checked on a
publisher of a room with embeddings: its relevant users (those with an embedding) include users
without a segment row, and its matched users include users without an embedding. Of the 300
publisher users (one matching id each), u000-u199 have an embedding; u000-u099 and u200-u299 a
segment row. An upload of all their ids therefore matches 300 users, 200 of them relevant, 100
of those with a segment row.

- The overlap the insights publish counts every matched relevant user (200), not only those with
  a segment row (100), nor every matched user (300): checked on compute v3, whose insights draw
  the only overlap they publish, so no shared draw would show a wrong count.
- The noise of the insights' figures is Laplace noise of scale 5: many types of one upload, each
  of its own copy of the publisher's users (an id counts in at most two types of one upload) and
  one id of its own that matches nobody, draw afresh on the same exact counts.
- Room v0 (package 0.1.0) publishes the overlap from its overlap node and again from its
  insights, with one draw: both must draw it on the same count.
"""
import importlib
import json
import statistics
import sys
from pathlib import Path

import pytest

from lookalike_sandbox import (SCRIPTS, Pipeline, archive_bytes, csv_bytes, import_revision, load_json, purge_package,
                               recorded_draws)

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import planted_keys  # noqa: E402
from others_draws import assert_others_drawn_once  # noqa: E402
from entered_draws import assert_entered, drawn_counts, registered_entered  # noqa: E402
from noise_draws import DrawLog  # noqa: E402

SECRET = "0a1b2c3d" + "0" * 56
USERS = [f"u{i:03d}" for i in range(300)]
EMBEDDED = USERS[:200]
SEGMENT_OF = {**{u: "sports" for u in USERS[:100]}, **{u: "news" for u in USERS[200:]}}
MATCHED, RELEVANT = 300, 200
NOISE_SCALE = 5
# Types of copies of the 300 ids, each with one id of its own: as many fresh draws on each count.
UPLOADS = 80


def _mid(user: str) -> str:
    return "m" + user[1:]


def _copy(user: str, copy: int) -> str:
    """The user of the publisher's copy `copy` of its users (the first copy's are the users)."""
    return user if copy == 0 else f"{user}c{copy:02d}"


def _publisher_files(copies: int = 1) -> dict:
    """The publisher's files; with `copies`, its users' rows again under other ids that many times
    in all, each copy's users as the users are."""
    return {"segments": csv_bytes((_copy(u, c), s) for c in range(copies) for u, s in SEGMENT_OF.items()),
            "matching": csv_bytes((_copy(u, c), _mid(_copy(u, c))) for c in range(copies) for u in USERS),
            "embeddings": csv_bytes((_copy(u, c), "web", f"{(i % 7) / 7:.4f}", f"{(i % 5) / 5:.4f}")
                                    for c in range(copies) for i, u in enumerate(EMBEDDED))}


@pytest.fixture(scope="module")
def compute_v3_figures(tmp_path_factory):
    """{audience type: (advertiser size, overlap size)} that compute v3's insights publish for
    UPLOADS types of one upload, type k all 300 ids of the publisher's copy k of its users and
    one id nobody holds, called directly as its noisy insights script calls them."""
    folder = tmp_path_factory.mktemp("compute_v3")
    files = _publisher_files(UPLOADS)
    files["audiences"] = csv_bytes((m, f"t{k:03d}") for k in range(UPLOADS)
                                   for m in [_mid(_copy(u, k)) for u in USERS] + [f"own{k}"])
    for name, data in files.items():
        (folder / f"{name}.csv").write_bytes(data)
    o = str(folder)
    kx = import_revision("compute-v3", folder / "package")
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("RESULT_HASH_HASH", SECRET)
            (folder / "emb").mkdir()
            kx.ingest_embeddings(output_dir=f"{o}/emb", csv_path=f"{o}/embeddings.csv")
            kx.ingest_segments(output_dir=o, csv_path=f"{o}/segments.csv")
            kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
            kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                               matching_csv_path=f"{o}/matching.csv")
            kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db",
                                      embeddings_path=f"{o}/emb/embeddings.db")
            kx.prepare_advertiser_data(db_path=f"{o}/db.db", output_dir=o, audiences_path=f"{o}/audiences.db")
            kx.compute_data_insights(db_path=f"{o}/db.db", output_dir=o, matching_path=f"{o}/matching.db",
                                     segments_path=f"{o}/segments.db", relevant_users_path=f"{o}/relevant_users.db",
                                     min_postmatch_postround_segment_size=100, min_overlap_size_in_statistics=150,
                                     drop_na_segments=True, add_noise=True)
    finally:
        purge_package()
    return {s["audience_type"]: (s["advertiser_size"], s["overlap_size"])
            for s in load_json(folder / "overlap.json")["overlap_statistics"]}


def test_the_published_overlap_counts_every_matched_relevant_user(compute_v3_figures):
    """Each published overlap is 200 and the noise: their median lies within 2.5 of 200 (over
    four times the spread of a median of 80 draws of scale 5), far from 100 (the matched users
    with a segment row, hidden as 0 below the minimum of 150) and 300 (every matched user)."""
    overlaps = [overlap for _, overlap in compute_v3_figures.values()]
    assert len(overlaps) == UPLOADS
    assert abs(statistics.median(overlaps) - RELEVANT) <= 2.5, statistics.median(overlaps)


def test_the_insights_noise_has_scale_5(compute_v3_figures):
    """The mean distance of a Laplace draw from its centre is its scale. Over the 160 published
    sizes and overlaps (exact 301 and 200) it is 5 within 1.25, about three times the spread of
    that mean: a halved or doubled scale lies far outside."""
    distances = [abs(size - (MATCHED + 1)) for size, _ in compute_v3_figures.values()]
    distances += [abs(overlap - RELEVANT) for _, overlap in compute_v3_figures.values()]
    assert abs(statistics.mean(distances) - NOISE_SCALE) <= 1.25, statistics.mean(distances)


@pytest.fixture(scope="module")
def room_v0_draws(tmp_path_factory):
    """Every noise draw of room v0's overlap and insights nodes, run through its own scripts on
    the publisher above, for "all" (its 300 ids) and "front" (those of u000-u179: 180 users,
    all relevant, 100 with a segment row)."""
    files = _publisher_files()
    files["audiences"] = csv_bytes([(_mid(u), "all") for u in USERS] + [(_mid(u), "front") for u in USERS[:180]])
    scripts = SCRIPTS / "kx_0.1.0"
    pipeline = Pipeline(tmp_path_factory.mktemp("room_v0"), "kx_media_dcr-0.1.0.tar.gz", archive_bytes("0.1.0"))
    pipeline.env["RESULT_HASH_HASH"] = SECRET
    ingest = {"script_as": "ingest.py"}
    with recorded_draws() as draws:
        pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
        pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": files["embeddings"]},
                    **ingest)
        pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                    {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest)
        pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                    {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
        common = {name: f"@{name}" for name in ("ingest_matching_info", "ingest_segments", "compute_relevant_users")}
        pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
        pipeline.ok("consentless_overlap_insights", scripts / "consentless_overlap_insights.py", common)
    return draws, {s["audience_type"]: s["overlap_size"]
                   for s in load_json(pipeline.outputs["consentless_overlap_insights"] / "overlap.json")
                   ["overlap_statistics"]}


def test_room_v0_draws_the_overlap_once_on_the_relevant_users(room_v0_draws):
    """Both nodes draw each type's "overlap" with one key, so both must draw it on the matched
    relevant users: drawn by the insights on another count (the matched users with a segment
    row, say), the two published overlaps would give the difference of the counts away. No draw
    of the two nodes serves two counts, each type's overlap is drawn by both, and the insights'
    overlap lies near the matched relevant users (200 and 180)."""
    draws, overlaps = room_v0_draws
    nodes = {"overlap_basic", "consentless_overlap_insights"}
    draws.assert_no_shared_draw({"audience_size", "overlap", "insights.count"}, nodes)
    overlap_draws = [values for (_, figure, _), values in draws.draws.items() if figure == "overlap"]
    assert len(overlap_draws) == 2 and all(set().union(*values.values()) == nodes for values in overlap_draws)
    assert abs(overlaps["all"] - RELEVANT) <= 40 and abs(overlaps["front"] - 180) <= 40, overlaps


# Per package revision: (its scripts, its insights scripts, the archive's name in the room, its extra mounts,
# whether the audiences are ingested on their own, whether the training data are prepared by a node of
# their own)
ROOMS = {
    "0.1.0": ("kx_0.1.0", "kx_0.1.0", "kx_media_dcr-0.1.0.tar.gz", {}, False, False),
    "0.2.0": ("kx_0.2.0", "kx_0.2.0", "kx_media_dcr-0.2.0.tar.gz", {}, False, False),
    "0.3.0": ("kx_0.3.0", "kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz", {}, True, False),
    "compute-v3": ("configured", "configured_noisy", "kx_media_dcr.tar.gz", {"lm_dcr_config.json": json.dumps(
        {"modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}})}, True, True),
}
# The one publisher user of the segment "rare" (with an embedding, outside the carrier), and the
# advertiser's upload: a carrier of 180 relevant users (100 of segment "sports", 80 without a
# segment) with the rare user's id, the carrier with an id nobody holds, and ids nobody holds
# alone (the carrier's ids in two types, as many as an id counts in, so every type keeps all its
# ids).
RARE = "u190"
CARRIER = [_mid(u) for u in USERS[:180]]
UPLOAD = {"with_one": CARRIER + [_mid(RARE)], "with_nobody": CARRIER + ["own0"],
          "nobody": ["own1", "own2"]}
# The exact counts every draw of a type should be made on: its overlap (matched relevant users),
# and its matched users in each of the publisher's groups of relevant users (sports, rare, none).
# A type under the audience minimum ("nobody") publishes no group's count: its groups are not
# drawn (drawing them cost work of the types times the groups, for nothing published).
OVERLAPS = {"with_one": 181, "with_nobody": 180, "nobody": 0}
GROUPS = {"with_one": [100, 1, 80], "with_nobody": [100, 0, 80], "nobody": []}


def _rare_files(leaving=(), reverse=False):
    """The publisher (its segments with one more segment, "rare", held by RARE alone) and the
    upload, as files; `leaving` users are left out of every publisher dataset (a refresh of
    the publisher's data), `reverse` publishes every dataset's rows in reverse order."""
    files = _publisher_files()
    files["segments"] = csv_bytes(list(SEGMENT_OF.items()) + [(RARE, "rare")])
    files["audiences"] = csv_bytes((m, name) for name, ids in UPLOAD.items() for m in ids)
    for name in ("segments", "matching", "embeddings"):
        rows = [line for line in files[name].decode().splitlines(keepends=True)
                if line.split(",")[0] not in leaving]
        files[name] = "".join(rows[::-1] if reverse else rows).encode()
    return files


def _run_draws(tmp_path, revision, files, activated=None, modelled=None):
    """Every noise draw of the room's ingestion, overlap, insights and scoring nodes on `files`,
    and what the insights published (without the aggregations' random ids); with `activated`
    (the activated audiences' document) the lists are created and their modelled audiences'
    insights computed, their draws recorded in the log `modelled`."""
    scripts, insights, mount, extra, split, prepared = ROOMS[revision]
    scripts, insights = SCRIPTS / scripts, SCRIPTS / insights
    pipeline = Pipeline(tmp_path, mount, archive_bytes(revision), extra_mounts=extra)
    pipeline.env["RESULT_HASH_HASH"] = SECRET
    ingest = {"script_as": "ingest.py"}
    with recorded_draws() as draws:
        pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
        pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": files["embeddings"]},
                    **ingest)
        demographics = {}
        if "demographics" in files:
            pipeline.ok("ingest_demographics", scripts / "ingest_demographics.py",
                        {"demographics": files["demographics"]}, **ingest)
            demographics = {"ingest_demographics": "@ingest_demographics"}
        if split:
            pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py",
                        {"audiences/dataset.csv": files["audiences"]}, **ingest)
            pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                        {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
            matching = {"ingest_audiences": "@ingest_audiences", "ingest_matching": "@ingest_matching"}
        else:
            pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                        {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest)
            matching = {"ingest_matching_info": "@ingest_matching_info"}
        pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                    {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
        common = dict(matching, ingest_segments="@ingest_segments", ingest_embeddings="@ingest_embeddings",
                      compute_relevant_users="@compute_relevant_users", **demographics)
        pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
        published = pipeline.ok("consentless_overlap_insights", insights / "consentless_overlap_insights.py", common)
        if prepared:
            pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py",
                        dict(common, overlap_basic="@overlap_basic"))
            pipeline.ok("score_users", scripts / "score_users.py", {"prepare_training_data": "@prepare_training_data"})
        else:
            pipeline.ok("score_users", scripts / "score_users.py", dict(common, overlap_basic="@overlap_basic"))
    if activated is not None:
        with recorded_draws(modelled):
            pipeline.ok("create_activated_audiences", scripts / "create_activated_audiences.py",
                        {"activated_audiences.json": json.dumps(activated), "score_users": "@score_users"})
            pipeline.ok("modelled_audience_insights", insights / "modelled_audience_insights.py",
                        {"create_activated_audiences": "@create_activated_audiences",
                         "ingest_segments": "@ingest_segments", "compute_relevant_users": "@compute_relevant_users",
                         **demographics})
    segments = load_json(published / "segments.json")
    for audience in segments["audiences"]:
        for aggregation in audience["aggregations"]:
            aggregation.pop("id")
    return draws, (load_json(published / "overlap.json"), segments)


def _counts(draws, figure):
    return sorted(count for (_, drawn, _), counts in draws.draws.items() if drawn == figure for count in counts)


@pytest.fixture(scope="module", params=sorted(ROOMS))
def rare_room(request, tmp_path_factory):
    """(revision, the draws and what the insights published, on the publisher with one rare user)."""
    return request.param, *_run_draws(tmp_path_factory.mktemp(request.param), request.param, _rare_files())


def test_a_group_of_nobody_is_drawn_like_a_group_of_one(rare_room):
    """Every count a room's insights publish is drawn, a count of nobody like a count of one:
    the overlap of a type that matches nobody, and for every type each group of the publisher's
    relevant users (a segment held by one user alone among them), whether or not a matched user
    is in it. Skipped at 0, the row of the one user's group showed now and then for the type
    that holds that user and never for the carrier with an id of nobody, which told that the
    user is a member. A type that shows no row draws none of its groups."""
    _, draws, _ = rare_room
    assert _counts(draws, "overlap") == sorted(OVERLAPS.values())
    assert _counts(draws, "insights.count") == sorted(count for counts in GROUPS.values() for count in counts)


def test_the_other_users_of_a_scope_are_one_draw_for_every_type(rare_room):
    """The rare user is in no type: the types' gates on the scope's other users read one draw of
    the scope's users (`others_draws`), each type's seed its own."""
    _, draws, _ = rare_room
    assert_others_drawn_once(draws, groups=1)


def test_a_refresh_of_the_publishers_data_draws_afresh(rare_room, tmp_path):
    """Every draw of the ingestion, overlap, insights and scoring nodes is keyed by the
    publisher's data they read: after the rare user leaves them, the same upload draws afresh
    for every figure. The same draw on a count before and after the refresh told its change
    exactly (the overlap of the type holding the user fell by exactly one, the carrier's
    stayed)."""
    revision, draws, _ = rare_room
    drawn = set(draws.draws)
    assert {figure for _, figure, _ in drawn} >= {"audience_size", "overlap", "insights.count", "lookalike.scope_seed"}
    refreshed, _ = _run_draws(tmp_path, revision, _rare_files(leaving={RARE}))
    assert not drawn & set(refreshed.draws), sorted({figure for _, figure, _ in drawn & set(refreshed.draws)})


def test_the_same_rows_in_another_order_draw_the_same(rare_room, tmp_path):
    """The publisher's rows published again in another order are the same data: every draw and
    every published insight is the same (the values numbered in the other order keyed another
    group's draw)."""
    revision, draws, published = rare_room
    again, republished = _run_draws(tmp_path, revision, _rare_files(reverse=True))
    assert set(again.draws) == set(draws.draws) and republished == published


# The publisher's demographics for the refresh of one dataset at a time: every user an age and
# a gender, the values cycling so that each appears long before the last rows.
AGES, GENDERS = ("18-24", "25-34", "35-44"), ("f", "m")
# A publisher user outside the upload (matched by no uploaded id, outside every type), given a
# row in every dataset (a segment row of a segment held before it): leaving one dataset, it changes that dataset alone and no count of an
# uploaded user.
OUTSIDER = "u195"
# Per figure the room draws, the datasets of the publisher that it counts and so keys its draw
# by, in a room with embeddings (whose relevant users are those with an embedding, and whose
# models train on the embeddings): the audiences' sizes and overlaps count the matched relevant
# users; the insights' rows count them in the groups of the segments and the demographics; the
# scoring draws over the matched relevant users' embeddings.
DATASETS = ("matching", "segments", "demographics", "embeddings")
AUDIENCE_DATA = {"matching", "embeddings"}
READS = {"audience_size": AUDIENCE_DATA, "overlap": AUDIENCE_DATA, "insights.count": set(DATASETS),
         **{figure: AUDIENCE_DATA for figure in (
             "lookalike.scope_seed", "lookalike.scope_users", "model_quality.test_set_positive_examples_size",
             "held_out.scope_users", "held_out.home_users", "held_out.fold_seeds")}}


def _files_with_demographics(refreshed=None):
    """The publisher with one rare user and demographics, and the upload; `refreshed` names the
    one dataset the outsider leaves (a refresh of that dataset alone)."""
    files = _rare_files()
    files["demographics"] = csv_bytes((u, AGES[i % 3], GENDERS[i % 2]) for i, u in enumerate(USERS))
    files["segments"] += csv_bytes([(OUTSIDER, "news")])
    assert OUTSIDER in EMBEDDED and not {_mid(OUTSIDER)} & {m for ids in UPLOAD.values() for m in ids}
    if refreshed is not None:
        rows = files[refreshed].decode().splitlines(keepends=True)
        kept = [line for line in rows if line.split(",")[0] != OUTSIDER]
        assert len(kept) == len(rows) - 1, refreshed
        files[refreshed] = "".join(kept).encode()
    return files


def _draws_by_figure(draws):
    """{figure: {(secret, key), ...}}: the draws the room made of each figure."""
    figures = {}
    for secret, figure, key in draws.draws:
        figures.setdefault(figure, set()).add((secret, key))
    return figures


@pytest.fixture(scope="module", params=sorted(ROOMS))
def demographics_room(request, tmp_path_factory):
    """(revision, the draws of each figure on the publisher with demographics)."""
    revision = request.param
    draws, _ = _run_draws(tmp_path_factory.mktemp(revision), revision, _files_with_demographics())
    return revision, _draws_by_figure(draws)


@pytest.mark.parametrize("dataset", DATASETS)
def test_a_refresh_of_one_dataset_draws_afresh_what_reads_it(demographics_room, dataset, tmp_path):
    """A refresh of one of the publisher's datasets that leaves every uploaded user's values as
    they were (the outsider's row leaves it) draws every figure that counts that dataset
    afresh, and every other figure as before: a figure whose key left the dataset out kept its
    draw through the refresh, so a count that moved with it (one segment's or one age's users,
    after a leaver) moved by exactly its change."""
    revision, before = demographics_room
    assert set(before) >= {"audience_size", "overlap", "insights.count", "lookalike.scope_seed"}, sorted(before)
    assert set(before) <= set(READS), f"figures without a row in READS: {sorted(set(before) - set(READS))}"
    draws, _ = _run_draws(tmp_path, revision, _files_with_demographics(refreshed=dataset))
    after = _draws_by_figure(draws)
    assert set(after) == set(before)
    kept = sorted(figure for figure in before if dataset in READS[figure] and before[figure] & after[figure])
    moved = sorted(figure for figure in before if dataset not in READS[figure] and before[figure] != after[figure])
    assert not kept, f"{revision}: drawn with the same draws after a refresh of the {dataset}: {kept}"
    assert not moved, f"{revision}: drawn afresh though they do not read the {dataset}: {moved}"


def _planted_halves(revision: str, folder):
    """The lineage's own trainer of a boosted model on the planted upload (`support/planted_keys.py`)
    as a function of the task's secret and the seed's request key, giving the scores of the
    block's two halves: the computes' model choice (`choose_model`, the boosted candidate alone),
    the older packages' `train_model`. Each draws its bound's noise itself."""
    import numpy as np
    import pandas as pd

    upload = planted_keys.planted_upload()
    halves = pd.DataFrame(planted_keys.HALVES, columns=["f0", "f1"])
    import_revision(revision, folder)
    draws_of = importlib.import_module("kx_media_dcr.noisy_counts").TrainingDraws
    if revision.startswith("compute"):
        models = importlib.import_module("kx_media_dcr.models")
        frame = pd.DataFrame({"f0": upload.x[:, 0], "f1": upload.x[:, 1], "label": upload.y, "user_id": upload.ids})
        def halves_of(secret: bytes, request: bytes):
            chosen = models.choose_model(frame, "label", ["f0", "f1"], frame, ("XGB",),
                                         draws=draws_of(secret, request), distinct=frame)
            return chosen.score(halves)

        return halves_of
    scoring = importlib.import_module("kx_media_dcr.score_users")
    frame = pd.DataFrame({"user_id": upload.ids, "f0": upload.x[:, 0], "f1": upload.x[:, 1], "at_0": upload.y})
    return lambda secret, request: np.asarray(scoring.train_model(
        frame, "at_0", [], "planted", "app", draws=draws_of(secret, request)).predict(halves))


@pytest.mark.parametrize("revision", ["compute-v1", "compute-v3", "0.1.0", "0.2.0", "0.3.0"])
def test_the_planted_seeds_leaf_is_kept_by_the_trainers_own_noisy_count(revision, tmp_path):
    """The planted threshold: the tenth seed's leaf is kept under some keys and set under others,
    as the trainer's own noise draws it (an exact count keeps it under every key)."""
    try:
        planted_keys.assert_kept_by_the_draw(revision, _planted_halves(revision, tmp_path / "package"))
    finally:
        purge_package()


# Per room kind, the revisions whose rooms `_run_draws` runs.
ROOM_KINDS = {"0.1.0": "lookalike", "0.2.0": "lookalike", "0.3.0": "lookalike", "compute-v3": "lookalike_computes"}


@pytest.mark.parametrize("revision", sorted(ROOMS))
def test_one_type_in_one_scope_takes_the_draws_the_registry_enters(tmp_path, revision):
    """The ingestion, overlap, insights and scoring of one type in one scope whose every publisher
    user holds one segment, one age and one gender, so that every group the room draws for holds
    the member: the type's size and overlap, the groups of the three pairs of columns (of which
    the segment's, the age's and the gender's rows are sums), the scope's seed and its other
    users are drawn as often as the registry enters them for one person of that type and scope,
    none more."""
    # Enough seed and other users that the scope learns the type and offers its lists.
    users = [f"u{i:04d}" for i in range(1200)]
    files = {"segments": csv_bytes((u, "sports") for u in users),
             "matching": csv_bytes((u, _mid(u)) for u in users),
             "embeddings": csv_bytes((u, "web", f"{(i % 7) / 7 + (i < 300):.4f}", f"{(i % 5) / 5:.4f}")
                                     for i, u in enumerate(users)),
             "demographics": csv_bytes((u, "18-34", "f") for u in users),
             "audiences": csv_bytes((_mid(u), "one") for u in users[:300])}
    room = ROOM_KINDS[revision]
    # One list of the type, in the rooms that compute its modelled audience's insights.
    modelled = DrawLog()
    activated = {"advertiser_manifest_hash": "abc",
                 "activated_audiences": [{"audience_type": "one", "reach": 20, "is_published": True}]}
    draws, (_, segments) = _run_draws(tmp_path, revision, files, *((activated, modelled) if room == "lookalike"
                                                                   else ()))
    figures = ("audience_size", "overlap", "insights.count", "lookalike.scope_seed", "lookalike.scope_users")
    # A merge of one scope reuses the scope's held-out counts: one draw fewer of each of the two.
    counts = assert_entered(room, draws, figures, fewer={"held_out.fold_seeds": 1, "model_quality.*": 1}
                            if room == "lookalike_computes" else None)
    assert counts["insights.count"] == 3, counts
    if room == "lookalike":
        # The list's modelled audience draws its size, its overlap and its rows again, under their
        # names, keyed by the list: as many draws as the registry enters of it (the list's size,
        # a count of the publisher's users, was left out).
        drawn = drawn_counts(modelled)
        assert set(drawn) == {"audience_size", "overlap", "insights.count"}, drawn
        assert sum(drawn.values()) == registered_entered("lookalike", "insights.modelled_audience"), drawn
    [entry] = segments["audiences"]
    assert all(aggregation["rows"] for aggregation in entry["aggregations"])
    # One segment, one age and one gender: each single column's one group is its pair's one group,
    # so its published count is that group's own draw, read again, not a draw of its own.
    count = {tuple(part["column"] for part in aggregation["aggregation"]):
             aggregation["rows"][0][aggregation["columns"].index("count_users_overlap")]
             for aggregation in entry["aggregations"]}
    assert count[("interest",)] == count[("interest", "gender")], count
    assert count[("age",)] == count[("gender",)] == count[("age", "gender")], count
