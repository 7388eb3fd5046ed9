"""The figures that media insights v4 and v5 publish, against the attacks on small groups:
equal figures tell nothing of whether a target is in the publisher's data, no two published figures
share a draw (subtracting one from another gives no true count), groups under the minimum are
hidden in the form their result gives, shares stay within [0, 1] and counts within the
published size of their audience, and every audience type of the upload is listed."""
import json
import math
import os
import sys
import tarfile
from pathlib import Path

import numpy as np
import pytest

from media_rooms import PUBLISHER_DATA, recorded_data
from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from bounded_uploads import check_within_bound, split_uploads, types_of_rows  # noqa: E402
from entered_draws import assert_entered  # noqa: E402
from noise_draws import recorded_draws  # noqa: E402

ARCHIVE = {"v4": ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
           "v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"}
SECRETS = [SANDBOX_RESULT_HASH, "ffeeddcc" * 8, "12345678" * 8]
N_USERS = 400
AUDIENCE = range(0, 200)
MIN_OVERLAP, MIN_GROUP = 150, 50


def has_x(i: int) -> bool:
    return i % 10 != 0


def has_y(i: int) -> bool:
    return i % 2 == 0


def _parquet(spark, rows, schema, path):
    spark.createDataFrame(rows, schema).write.mode("overwrite").parquet(str(path))
    return str(path)


def _inputs(spark, root, audiences, everyone: bool = False):
    """The Parquet inputs; with `everyone`, a third segment "all" that every user holds."""
    matching = [(f"p{i:03d}", f"m{i:03d}") for i in range(N_USERS)]
    segments = [(f"p{i:03d}", s) for i in range(N_USERS)
                for s, wanted in (("x", has_x(i)), ("y", has_y(i)), ("all", everyone)) if wanted]
    return {
        "matching": _parquet(spark, matching, "user_id string, matching_id string", root / "matching.parquet"),
        "audiences": _parquet(spark, audiences, "matching_id string, audience_type string", root / "audiences.parquet"),
        "segments": _parquet(spark, segments, "user_id string, segment string", root / "segments.parquet"),
        "relevant": _parquet(spark, [(f"p{i:03d}", None) for i in range(N_USERS)], "user_id string, scope string",
                             root / "relevant.parquet"),
    }


def _publish(kx, spark, root, paths, secret):
    """overlap.json and segments.json of one secret, as the v4 and v5 scripts call the package;
    the overlap entries by type, the insights, and the insights rows by type and segment."""
    os.environ["RESULT_HASH_HASH"] = secret
    out, temp = root / f"out_{secret[:8]}", root / "temp"
    out.mkdir()
    temp.mkdir(exist_ok=True)
    kx.overlap_basic(matching_path=paths["matching"], audiences_path=paths["audiences"], output_dir=str(out),
                     temp_dir=str(temp), ss=spark, min_overlap_size_in_statistics=MIN_OVERLAP, add_noise=True)
    kx.compute_data_insights(output_dir=str(out), ss=spark, segments_path=paths["segments"],
                             relevant_users_path=paths["relevant"], overlap_path=str(out / "overlap.parquet"),
                             audiences_path=paths["audiences"], temp_dir=str(temp),
                             min_postmatch_postround_segment_size=MIN_GROUP,
                             min_overlap_size_in_statistics=MIN_OVERLAP, add_noise=True)
    overlap = {e["audience_type"]: e for e in json.loads((out / "overlap.json").read_text())["overlap_statistics"]}
    insights = json.loads((out / "segments.json").read_text())
    rows = {}
    for audience in insights["audiences"]:
        (aggregation,) = audience["aggregations"]
        names = aggregation["columns"]
        rows[audience["audience_type"]] = {row[0]: dict(zip(names, row)) for row in aggregation["rows"]}
    return overlap, insights, rows


def _publish_within_bound(kx, spark, root, audiences, secret, everyone: bool = False, inputs=None):
    """`_publish` of the (id, type) rows `audiences` over as few uploads as keep every publisher
    user (each matched by its one id here) in at most the two types one user counts in: each
    type's overlap entry and insights rows from its own upload's run, the publisher's own
    figures (the total) from the first. A type's figures rest on its own ids and the
    publisher's data alone, whatever else its upload holds. `inputs(folder, rows)` writes an
    upload's inputs (by default `_inputs`, with `everyone`)."""
    inputs = inputs or (lambda folder, rows: _inputs(spark, folder, rows, everyone=everyone))
    types = types_of_rows(audiences)
    uploads = split_uploads(types)
    check_within_bound(uploads, types)
    overlap, insights, rows = {}, None, {}
    for number, names in enumerate(uploads):
        folder = root / f"upload{number}"
        folder.mkdir()
        chosen = set(names)
        paths = inputs(folder, [(m, t) for m, t in audiences if t in chosen])
        upload_overlap, upload_insights, upload_rows = _publish(kx, spark, folder, paths, secret)
        overlap.update(upload_overlap)
        rows.update(upload_rows)
        if insights is None:
            insights = upload_insights
        else:
            assert upload_insights["total_publisher"] == insights["total_publisher"]
            insights["audiences"] += upload_insights["audiences"]
    return overlap, insights, rows


def _imported(version, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    monkeypatch.setenv("KX_ENABLE_DEBUG_MODE", "false")
    return imported_package(ARCHIVE[version], tmp_path / "package")


@pytest.fixture(params=sorted(ARCHIVE))
def kx(request, tmp_path, monkeypatch):
    with _imported(request.param, tmp_path, monkeypatch) as package:
        yield package


@pytest.fixture
def kx_v5(tmp_path, monkeypatch):
    """The v5 package alone, for the Spark runs: v4 ships the same modules for these figures."""
    with _imported("v5", tmp_path, monkeypatch) as package:
        yield package


def test_v4_and_v5_publish_their_figures_with_the_same_modules():
    """v5 only adds the range checks of the data-lab datasets to v4: every other module is the
    same, so the suites that run the v5 archive through a whole room (the membership suite and
    its record of the noise draws) stand for v4 too."""
    def members(version):
        with tarfile.open(ARCHIVE[version]) as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}

    v4, v5 = members("v4"), members("v5")
    assert set(v4) == set(v5)
    differing = {name for name in v4 if v4[name] != v5[name]}
    assert differing == {"kx_media_dcr/helper.py"}, differing
    assert v5["kx_media_dcr/helper.py"].startswith(v4["kx_media_dcr/helper.py"])


def test_two_published_figures_never_share_a_draw(kx_v5, spark, tmp_path):
    """One audience: the overlap, the advertiser size, the publisher total, the segment sizes
    and the audience's segment counts each carry noise of their own, so no difference of two
    of them gives a true count under any secret (the old draws gave the total the overlap's
    noise, so the total less the overlap was exact). The advertiser's 100 ids that match nobody
    keep the overlap from being clipped to the advertiser size."""
    kx = kx_v5
    audiences = [(f"m{i:03d}", "a") for i in AUDIENCE] + [(f"unknown{i}", "a") for i in range(100)]
    paths = _inputs(spark, tmp_path, audiences)
    truth = {"overlap": 200, "advertiser": 300, "total": N_USERS, "x size": sum(map(has_x, range(N_USERS))),
             "y size": sum(map(has_y, range(N_USERS))), "a in x": sum(map(has_x, AUDIENCE)),
             "a in y": sum(map(has_y, AUDIENCE))}
    offsets = []
    for secret in SECRETS:
        overlap, insights, rows = _publish(kx, spark, tmp_path, paths, secret)
        published = {"overlap": overlap["a"]["overlap_size"], "advertiser": overlap["a"]["advertiser_size"],
                     "total": insights["total_publisher"],
                     "x size": rows["a"]["x"]["addressable_audience_size"],
                     "y size": rows["a"]["y"]["addressable_audience_size"],
                     "a in x": rows["a"]["x"]["count_users_overlap"], "a in y": rows["a"]["y"]["count_users_overlap"]}
        # Laplace noise of scale 10: a draw beyond 100 comes once in some 22,000 (one of the
        # 21 here drew -75).
        assert all(abs(published[k] - truth[k]) < 100 for k in truth), published
        offsets.append({k: published[k] - truth[k] for k in truth})
    names = sorted(truth)
    for i, first in enumerate(names):
        for second in names[i + 1:]:
            assert any(o[first] != o[second] for o in offsets), (first, second)
    # Noise on every figure, drawn from the secret's value: each differs from its truth under some
    # secret and takes another value under another secret (an overlap or a total published
    # exact, or noised from a constant, would not, while still hidden below the minimum).
    assert all(any(o[k] for o in offsets) and len({o[k] for o in offsets}) > 1 for k in truth), offsets


@pytest.mark.parametrize("version", sorted(ARCHIVE))
def test_the_insights_of_one_type_take_the_draws_the_registry_enters(spark, tmp_path, monkeypatch, version):
    """The overlap and insights of one type whose every publisher user holds one segment, one age
    and one gender, so that every group of the grid holds the member: the overlap, the publisher's
    total, each of the six aggregations' publisher group and each one's group of the type are
    drawn once, as many draws as the registry enters of one person of that type, none more (the
    audience's size reads the overlap's draw back)."""
    users = [f"p{i:03d}" for i in range(300)]
    paths = {"matching": _parquet(spark, [(u, "m" + u[1:]) for u in users], "user_id string, matching_id string",
                                  tmp_path / "matching.parquet"),
             "audiences": _parquet(spark, [("m" + u[1:], "one") for u in users[:250]],
                                   "matching_id string, audience_type string", tmp_path / "audiences.parquet"),
             "segments": _parquet(spark, [(u, "all") for u in users], "user_id string, segment string",
                                  tmp_path / "segments.parquet"),
             "demographics": _parquet(spark, [(u, "18-34", "f") for u in users], "user_id string, age string, gender"
                                      " string", tmp_path / "demographics.parquet"),
             "relevant": _parquet(spark, [(u, None) for u in users], "user_id string, scope string",
                                  tmp_path / "relevant.parquet")}
    out, temp = tmp_path / "out", tmp_path / "temp"
    out.mkdir()
    temp.mkdir()
    with recorded_draws() as log, _imported(version, tmp_path, monkeypatch) as kx:
        kx.overlap_basic(matching_path=paths["matching"], audiences_path=paths["audiences"], output_dir=str(out),
                         temp_dir=str(temp), ss=spark, min_overlap_size_in_statistics=MIN_OVERLAP, add_noise=True)
        kx.compute_data_insights(output_dir=str(out), ss=spark, segments_path=paths["segments"],
                                 relevant_users_path=paths["relevant"], overlap_path=str(out / "overlap.parquet"),
                                 audiences_path=paths["audiences"], demographics_path=paths["demographics"],
                                 temp_dir=str(temp), min_postmatch_postround_segment_size=MIN_GROUP,
                                 min_overlap_size_in_statistics=MIN_OVERLAP, add_noise=True)
    counts = assert_entered("media_insights_spark", log, (
        "overlap", "overlap.advertiser_size", "insights.total_publisher", "insights.addressable_audience_size",
        "insights.count"))
    assert counts["insights.count"] == 6, counts
    [entry] = json.loads((out / "segments.json").read_text())["audiences"]
    assert all(aggregation["rows"] for aggregation in entry["aggregations"])


def test_noise_is_keyed_by_the_upload_and_no_count_exceeds_its_group(kx_v5, spark, tmp_path):
    """Four audiences of 200 matched users each ("a0" to "a3"), uploaded again with one more id
    that matches nobody: the matched users are the same, but every overlap and insights count is
    drawn afresh (noise keyed by the users that matched would repeat them), while the same ids
    uploaded in another order, with repeated rows and under other names (another case, a
    trailing space, a prefix) publish the very same figures: a draw is keyed by what it counts,
    never by how the request spells it. In the same
    upload, eight audiences whose every id matches (advertiser size = overlap = 200) and a
    segment every user holds: the published overlap never exceeds the published advertiser size,
    nor an insights count the overlap or the segment's size, and some of them are clipped. Each
    upload is read over uploads within the bound of types a user counts in
    (`_publish_within_bound`)."""
    kx = kx_v5
    rng = np.random.default_rng(12)
    carriers = {f"a{k}": [f"m{i:03d}" for i in sorted(rng.choice(N_USERS, size=200, replace=False))] for k in range(4)}
    full = {f"full{k}": [f"m{i:03d}" for i in range(25 * k, 25 * k + 200)] for k in range(8)}
    first = [(m, t) for t, ids in {**carriers, **full}.items() for m in ids]
    renamed = {t: t.upper() + " " if t in carriers else "copy_" + t for t in {**carriers, **full}}
    uploads = {"first": first, "again": [(m, renamed[t]) for m, t in first[::-1] + first[:40]],
               "one_more": first + [(f"nobody{k}", t) for k, t in enumerate(carriers)]}
    runs = {}
    for name, rows in uploads.items():
        (tmp_path / name).mkdir()
        runs[name] = _publish_within_bound(kx, spark, tmp_path / name, rows, SANDBOX_RESULT_HASH, everyone=True)
    first_overlap, first_insights, first_rows = runs["first"]
    again_overlap, again_insights, again_rows = runs["again"]
    assert first_insights["total_publisher"] == again_insights["total_publisher"]
    assert first_rows == {t: again_rows[renamed[t]] for t in first_rows}
    assert sorted(again_overlap) == sorted(renamed.values())
    assert all({k: v for k, v in entry.items() if k != "audience_type"} == {
        k: v for k, v in again_overlap[renamed[t]].items() if k != "audience_type"} for t, entry in first_overlap.items())

    def figures(run):
        # The counts of "y" (half of each audience) are never clipped to the overlap, which
        # draws afresh with the upload whatever keys the counts.
        overlap, _, rows = run
        return [overlap[t]["overlap_size"] for t in carriers], [rows[t]["y"]["count_users_overlap"] for t in carriers]

    (overlaps, counts), (more_overlaps, more_counts) = figures(runs["first"]), figures(runs["one_more"])
    assert overlaps != more_overlaps and counts != more_counts, (overlaps, more_overlaps)
    assert all(abs(v - 200) < 60 for v in overlaps + more_overlaps)
    clipped = []
    for name in full:
        entry, everyone = first_overlap[name], first_rows[name]["all"]
        assert entry["overlap_size"] <= entry["advertiser_size"], entry
        assert everyone["count_users_overlap"] <= min(entry["overlap_size"], everyone["addressable_audience_size"])
        assert 0 <= everyone["share_in_overlap"] <= 1
        clipped += [entry["overlap_size"] == entry["advertiser_size"],
                    everyone["count_users_overlap"] == entry["overlap_size"]]
    assert any(clipped) and not all(clipped)


def test_no_insights_count_exceeds_its_segments_published_size(kx_v5, spark, tmp_path):
    """Eight audiences of the same 200 users (every id matches; two an upload, as a user counts
    in two types of one upload), and six segments of 60 users each, three of them inside the audiences: a count of an audience in a segment is the
    segment's whole size, drawn apart from it, and is published at most at the segment's
    published size (as at most at the audience's), which binds for some of them. The segment
    sizes are drawn once for all audiences."""
    users = [f"p{i:03d}" for i in range(N_USERS)]
    audiences = [(f"m{i:03d}", f"t{k}") for k in range(8) for i in range(200)]
    segments = [(users[i], f"s{i // 60}") for i in range(360)]
    paths = {
        "matching": _parquet(spark, [(u, "m" + u[1:]) for u in users], "user_id string, matching_id string",
                             tmp_path / "matching.parquet"),
        "segments": _parquet(spark, segments, "user_id string, segment string", tmp_path / "segments.parquet"),
        "relevant": _parquet(spark, [(u, None) for u in users], "user_id string, scope string",
                             tmp_path / "relevant.parquet"),
    }

    def inputs(folder, rows):
        return dict(paths, audiences=_parquet(spark, rows, "matching_id string, audience_type string",
                                              folder / "audiences.parquet"))

    overlap, _, rows = _publish_within_bound(kx_v5, spark, tmp_path, audiences, SANDBOX_RESULT_HASH, inputs=inputs)
    inside = ["s0", "s1", "s2"]  # users 0 to 179; of s3 only 20 users are in the audiences
    sizes = {segment: {rows[t][segment]["addressable_audience_size"] for t in rows if segment in rows[t]}
             for segment in inside}
    assert all(len(drawn) == 1 for drawn in sizes.values()), sizes
    clipped = []
    for audience, published in rows.items():
        for segment, row in published.items():
            assert row["count_users_overlap"] <= min(row["addressable_audience_size"], overlap[audience]["overlap_size"])
            assert 0 <= row["share_in_overlap"] <= 1
            clipped.append(row["count_users_overlap"] == row["addressable_audience_size"])
    assert sorted({segment for published in rows.values() for segment in published}) == inside
    assert sum(clipped) >= 3 and not all(clipped), clipped


def test_equal_figures_tell_nothing_of_a_targets_membership_and_small_groups_stay_hidden(kx, spark, tmp_path):
    """A carrier audience (the 200 users of "a") and the carrier plus one target id each (in
    uploads within the bound of types a user counts in: the carrier beside one target, then two
    targets an upload), 8 targets the publisher holds and 8 it does not: the figures of the carrier
    plus an absent target used to equal the carrier's, while a held target's drew afresh. Now
    every type draws for the ids uploaded for it, so equal figures are no more frequent for
    absent targets than for present ones. Audiences of 130 and 3 users and one that matched
    nobody are listed with their overlap hidden as 0 and no insight rows; shares lie within
    [0, 1] and no count exceeds its audience's published size."""
    carrier = [f"m{i:03d}" for i in AUDIENCE]
    targets = {f"present{k}": f"m{350 + k:03d}" for k in range(8)}
    targets.update({f"absent{k}": f"z{k:03d}" for k in range(8)})
    audiences = [(m, "a") for m in carrier] + [(m, t) for t, target in targets.items() for m in carrier + [target]]
    audiences += [(f"m{i:03d}", "planted130") for i in range(200, 330)]
    audiences += [(f"m{i:03d}", "planted3") for i in (330, 331, 332)] + [(f"x{i}", "gone") for i in range(5)]
    overlap, insights, rows = _publish_within_bound(kx, spark, tmp_path, audiences, SANDBOX_RESULT_HASH)
    everyone = ["a", *targets, "gone", "planted130", "planted3"]
    assert sorted(overlap) == sorted(everyone) and sorted(rows) == sorted(everyone)

    def figures(name):
        published = {("overlap",): overlap[name]["overlap_size"]}
        published.update({("row", value): row["count_users_overlap"] for value, row in rows[name].items()})
        return published

    def equal_share(kind):
        reference = figures("a")
        pairs = [figures(f"{kind}{k}").get(key) == value for k in range(8) for key, value in reference.items()]
        return sum(pairs) / len(pairs)

    assert len(figures("a")) == 3  # the overlap and the rows of "x" and "y"
    same = {kind: equal_share(kind) for kind in ("present", "absent")}
    assert same["absent"] <= same["present"] + 0.1, same
    assert abs(overlap["a"]["overlap_size"] - 200) < 60
    for small in ("gone", "planted130", "planted3"):
        assert overlap[small]["overlap_size"] == 0 and rows[small] == {}
    for audience in ("a",):
        for row in rows[audience].values():
            assert 0 <= row["share_in_overlap"] <= 1 and 0 <= row["share_in_addressable_audience"] <= 1
            assert MIN_GROUP <= row["count_users_overlap"] <= overlap[audience]["overlap_size"]


def _scored_dir(folder, seeds):
    """A scoring output as score_users leaves it: one XGB entry per planted seed audience, with
    the list of its seed users."""
    folder.mkdir()
    entries = []
    for number, (name, size) in enumerate(seeds.items()):
        seed_file = f"seed-users_xgb_audience-{number}.csv"
        (folder / seed_file).write_text("".join(f"{name}_{i}\n" for i in range(size)))
        (folder / f"scored_{number}.csv").write_text("")
        entries.append({"audience_type": name, "model_name": "XGB", "path": f"scored_{number}.csv",
                        "seed_users_path": seed_file, "test_set_path": None, "model_quality": None,
                        "num_users": 3000 + size, "num_audience_users_in_overlap": size,
                        "num_scored_users": 10_000, "num_top_users": 3000,
                        "publisher_population_size": 10_000,
                        "upload": {"total": str(number), "members": size}})
    (folder / "scored_users.json").write_text(json.dumps({"scored_users": entries, "publisher_data": PUBLISHER_DATA}))
    return str(folder)


SEEDS = {"planted130": 130, "planted132": 132, "large": 400, "large_copy": 400, "empty": 0}


def _noisy_seed_sizes(kx, seeds):
    """{planted type: its seed's noisy size as the package draws it for the type's key (the
    planted upload of `_scored_dir`), before the minimum}."""
    noise, activation = kx.privacy.FigureNoise(True, data=recorded_data(kx)), kx.activation
    return {name: activation.published_seed_count(noise, activation.type_key(activation.upload_from_entry(
        {"total": str(number), "members": size}), name), size, 0) for number, (name, size) in enumerate(seeds.items())}


@pytest.mark.parametrize("hidden", [False, True])
def test_seed_audience_size_is_noisy_and_hidden_below_the_minimum(kx, tmp_path, hidden):
    """Seeds of 130 and 132 users (they came back exact) are offered only where their noisy
    size reaches 150, as a type without a model is not offered: a type is offered only when its
    seed's noisy size reaches 150, never on its exact size. A large seed is published with
    noise, and not at all (the key kept, null) when absolute values are hidden."""
    results, small_offered = [], set()
    for secret in SECRETS:
        os.environ["RESULT_HASH_HASH"] = secret
        out = tmp_path / f"out_{secret[:8]}"
        out.mkdir()
        kx.compute_available_audiences(output_dir=str(out), ss=None, enable_lookalike=True,
                                       scored_users_dir=_scored_dir(tmp_path / f"scored_{secret[:8]}", SEEDS),
                                       hide_absolute_values_from_insights=hidden)
        listed = json.loads((out / "available_audiences.json").read_text())["available_audiences"]["lookalike"]
        sizes = {e["audience_type"]: e["seed_audience_size"] for e in listed}
        noisy = _noisy_seed_sizes(kx, SEEDS)
        assert sorted(sizes) == sorted(t for t, size in noisy.items() if size >= 150), (secret, noisy)
        assert {"large", "large_copy"} <= set(sizes)
        small_offered |= {t for t in sizes if SEEDS[t] < 150}
        results.append(sizes)
    # The small seeds stay off offer under most secrets: a seed of 130 reaches a noisy 150 once in
    # some fourteen draws.
    assert len(small_offered) < 2
    for sizes in results:
        if hidden:
            assert set(sizes.values()) == {None}
            continue
        # Two seeds of other users but the same size get their own noise.
        assert abs(sizes["large"] - 400) < 60 and abs(sizes["large_copy"] - 400) < 60
    if not hidden:
        assert any(s["large"] != 400 for s in results)
        assert len({s["large"] for s in results}) > 1
        # A list of a type not on offer is refused as one of a type without a model.
        refused = next(t for t in ("planted130", "planted132") if t not in results[-1])
        activated = tmp_path / "activated.json"
        activated.write_text(json.dumps({"activated_audiences": [
            {"audience_type": refused, "activation_type": "lookalike", "reach": 5,
             "exclude_seed_audience": False}]}))
        with pytest.raises(Exception, match="No set of scored users exists"):
            kx.create_activated_audiences(output_dir=str(tmp_path), scored_users_dir=str(tmp_path / f"scored_{secret[:8]}"),
                                          activated_audiences_path=str(activated), enabled=["lookalike"])


# Seeds that cover most of the 10,000 scored users (3,000 kept): the offer's addressable users,
# the scored users less the seed's noisy size and a margin, fall below the kept users, so the
# seed's size bound them.
COVERING_SEEDS = {"covering": 9_000, "covering_more": 9_004}


def test_under_hiding_no_offer_figure_gives_back_the_withheld_seed_size(kx, tmp_path):
    """With absolute values hidden, the offer withholds the seed's noisy size, and none of its
    other figures (addressable size, the reaches on offer, their sizes) gives it back: the
    addressable users are a whole percentage of the population, the largest reach on offer, so
    the scored users less the margin less the addressable size is not the withheld size. (The
    addressable size was the scored users less the noisy seed less the margin, exactly.)"""
    margin = math.ceil(kx.quality_figures.OFFER_MARGIN_SCALES * kx.privacy.NOISE_SCALE)
    for secret in SECRETS:
        os.environ["RESULT_HASH_HASH"] = secret
        out = tmp_path / f"out_{secret[:8]}"
        out.mkdir()
        kx.compute_available_audiences(output_dir=str(out), ss=None, enable_lookalike=True,
                                       scored_users_dir=_scored_dir(tmp_path / f"scored_{secret[:8]}", COVERING_SEEDS),
                                       hide_absolute_values_from_insights=True)
        listed = json.loads((out / "available_audiences.json").read_text())["available_audiences"]["lookalike"]
        noisy = _noisy_seed_sizes(kx, COVERING_SEEDS)
        assert sorted(e["audience_type"] for e in listed) == sorted(COVERING_SEEDS)
        for entry in listed:
            withheld = noisy[entry["audience_type"]]
            addressable = entry["addressable_audience_size"]
            reaches = [audience["reach"] for audience in entry["filtered_audiences"]]
            assert entry["seed_audience_size"] is None and reaches
            # The seed bound the offer: without hiding it would be 10,000 - withheld - margin.
            assert 10_000 - withheld - margin < 3_000
            assert addressable == 10_000 * max(reaches) // 100, (secret, entry)
            assert 10_000 - margin - addressable != withheld, (secret, entry)
            for audience in entry["filtered_audiences"]:
                # A reach's share of the population (to a user, as the float division rounds).
                assert abs(audience["size"] - 10_000 * audience["reach"] // 100) <= 1, (secret, audience)


def test_an_insights_row_and_an_audience_at_exactly_their_minimum_are_shown(kx_v5, spark, tmp_path):
    """With the draw fixed (no noise): 300 users, 100 in "x" and 200 in "y"; the audience matches
    60 of "x" and 40 of "y" (100 in all). A row minimum of 40 and an overlap minimum of 100 show
    both rows and the audience; a minimum one higher hides the row of 40, or the audience. Under
    noise a row one below its minimum shows only where a draw happens to land there."""
    users = [f"p{i:03d}" for i in range(300)]
    paths = {
        "matching": _parquet(spark, [(u, "m" + u[1:]) for u in users], "user_id string, matching_id string",
                             tmp_path / "matching.parquet"),
        "audiences": _parquet(spark, [("m" + u[1:], "shoes") for u in users[:60] + users[100:140]],
                              "matching_id string, audience_type string", tmp_path / "audiences.parquet"),
        "segments": _parquet(spark, [(u, "x" if i < 100 else "y") for i, u in enumerate(users)],
                             "user_id string, segment string", tmp_path / "segments.parquet"),
        "relevant": _parquet(spark, [(u, None) for u in users], "user_id string, scope string",
                             tmp_path / "relevant.parquet"),
    }
    out = tmp_path / "out"
    out.mkdir()
    kx_v5.overlap_basic(matching_path=paths["matching"], audiences_path=paths["audiences"], output_dir=str(out),
                        temp_dir=str(tmp_path), ss=spark, min_overlap_size_in_statistics=100, add_noise=False)
    shown = {}
    for row_minimum, overlap_minimum in ((40, 100), (41, 100), (40, 101)):
        kx_v5.compute_data_insights(output_dir=str(out), ss=spark, segments_path=paths["segments"],
                                    relevant_users_path=paths["relevant"], overlap_path=str(out / "overlap.parquet"),
                                    audiences_path=paths["audiences"], temp_dir=str(tmp_path),
                                    min_postmatch_postround_segment_size=row_minimum,
                                    min_overlap_size_in_statistics=overlap_minimum, add_noise=False)
        (audience,) = json.loads((out / "segments.json").read_text())["audiences"]
        (aggregation,) = audience["aggregations"]
        shown[row_minimum, overlap_minimum] = [(row[0], row[-1]) for row in aggregation["rows"]]
    assert shown == {(40, 100): [("x", 60), ("y", 40)], (41, 100): [("x", 60)], (40, 101): []}
