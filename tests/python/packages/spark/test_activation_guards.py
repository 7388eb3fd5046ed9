"""Activation of the Spark media insights package (v4 and v5 archives) called directly: which
audience types may be offered and handed out, the noise on exclusion-targeting sizes, the
advertiser sizes of the overlap, the largest lookalike reach, and the hand-out of a persisted
lookalike list."""
import json
import os

import pandas as pd
import pytest

from media_rooms import PUBLISHER_DATA, hand_out
from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

ARCHIVE = {"v0": ARCHIVES / "media_insights" / "kx_media_dcr_v0.tar.gz",
           "v3": ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz",
           "v4": ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
           "v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"}
SPARK_VERSIONS = ["v4", "v5"]
MIN_OVERLAP = 150
N_PUBLISHER = 400
# Publisher users p000.. (matching id m000..); "big" matches 300 of them, "small" one, "gone"
# only ids the publisher does not know.
BIG = range(0, 300)
UNSAFE = "The overlap of the requested audience type is too small to be activated"
SMALL_EXCLUSION = "The exclusion-targeting audience of the requested audience type is too small to be handed out"


@pytest.fixture
def seeded(monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    monkeypatch.setenv("KX_ENABLE_DEBUG_MODE", "false")


@pytest.fixture(params=SPARK_VERSIONS)
def kx(request, tmp_path, seeded):
    with imported_package(ARCHIVE[request.param], tmp_path / "package") as package:
        yield package


def _parquet(spark, rows, schema, path):
    spark.createDataFrame(rows, schema).write.mode("overwrite").parquet(str(path))
    return str(path)


@pytest.fixture
def overlap_room(kx, spark, tmp_path):
    """overlap_basic over the three types with the 150 minimum; (package, output dir)."""
    matching = [(f"p{i:03d}", f"m{i:03d}") for i in range(N_PUBLISHER)]
    audiences = [(f"m{i:03d}", "big") for i in BIG] + [("m350", "small")] + [(f"x{i}", "gone") for i in range(200)]
    output = tmp_path / "overlap"
    for sub in ("overlap", "temp"):
        (tmp_path / sub).mkdir()
    matching_path = _parquet(spark, matching, "user_id string, matching_id string", tmp_path / "matching.parquet")
    audiences_path = _parquet(spark, audiences, "matching_id string, audience_type string",
                              tmp_path / "audiences.parquet")
    kx.overlap_basic(matching_path=matching_path, audiences_path=audiences_path, output_dir=str(output),
                     temp_dir=str(tmp_path / "temp"), ss=spark, min_overlap_size_in_statistics=MIN_OVERLAP,
                     add_noise=True)
    return kx, output, matching_path


def _available(kx, spark, tmp_path, overlap_dir, matching_path):
    out = tmp_path / "available"
    out.mkdir(exist_ok=True)
    kx.compute_available_audiences(output_dir=str(out), ss=spark, temp_dir=str(tmp_path / "temp"),
                                   overlap_path=str(overlap_dir / "overlap.parquet"), matching_path=matching_path,
                                   enable_retargeting=True, enable_exclusion_targeting=True)
    return json.loads((out / "available_audiences.json").read_text())["available_audiences"]


def test_only_types_above_the_minimum_are_offered_with_noisy_exclusion_sizes(overlap_room, spark, tmp_path):
    kx, overlap_dir, matching_path = overlap_room
    statistics = {e["audience_type"]: e["overlap_size"]
                  for e in json.loads((overlap_dir / "overlap.json").read_text())["overlap_statistics"]}
    assert statistics["small"] == statistics["gone"] == 0 and statistics["big"] > MIN_OVERLAP
    available = _available(kx, spark, tmp_path, overlap_dir, matching_path)
    assert available["retarget"] == [{"audience_type": "big", "size": statistics["big"]}]
    [exclusion] = available["exclusion_targeting"]
    # The 100 matchable users outside the overlap of "big" are fewer than the minimum: hidden as 0.
    assert exclusion == {"audience_type": "big", "size": 0}
    # One computation hash gives one result.
    assert _available(kx, spark, tmp_path, overlap_dir, matching_path) == available


def test_exclusion_sizes_carry_noise_of_their_uploads(kx, spark, tmp_path):
    """Each size is the users outside one overlap with the noise drawn for the type's upload
    (kept beside the overlap) and name: a type covering every user is 0, a size below the
    minimum 0, one computation hash gives one result and another secret other sizes."""
    from kx_media_dcr.exclusion_targeting import exclusion_sizes
    from kx_media_dcr.privacy import FigureNoise

    matching = spark.createDataFrame([(f"p{i}", f"m{i}") for i in range(250)], "user_id string, matching_id string")
    overlap = spark.createDataFrame([(f"p{i}", t, f"m{i}") for t in ("a", "a_copy") for i in range(20)]
                                    + [(f"p{i}", "all", f"m{i}") for i in range(250)]
                                    + [(f"p{i}", "most", f"m{i}") for i in range(110)],
                                    "user_id string, audience_type string, matching_id string")
    types = ["a", "a_copy", "no_overlap", "all", "most"]
    (tmp_path / "audience_type_uploads.json").write_text(json.dumps(
        {t: {"total": str(n), "members": 20 + n} for n, t in enumerate(types)}))
    (tmp_path / "overlap.parquet").mkdir()
    where = str(tmp_path / "overlap.parquet")
    assert exclusion_sizes(matching, overlap, types, FigureNoise(False), 0, where) == [230, 230, 250, 0, 140]
    results = []
    for secret in ("0a1b2c3d", "ffeeddcc", "12345678"):
        got = exclusion_sizes(matching, overlap, types, FigureNoise(secret=bytes.fromhex(secret)), 150, where)
        assert got == exclusion_sizes(matching, overlap, types, FigureNoise(secret=bytes.fromhex(secret)), 150, where)
        assert got[3] == 0 and got[4] in (0,) + tuple(range(150, 200))
        assert all(abs(g - n) < 80 for g, n in zip(got[:3], (230, 230, 250)))
        results.append(got)
    assert len({tuple(r) for r in results}) > 1 and any(r[2] != 250 for r in results)


@pytest.mark.parametrize("kind", ["retarget", "exclusion_targeting"])
@pytest.mark.parametrize("audience_type,allowed", [("big", True), ("small", False), ("gone", False),
                                                   ("unknown", False)])
def test_user_lists_only_for_types_above_the_minimum(overlap_room, spark, tmp_path, kind, audience_type, allowed):
    """A list is handed out only where its published size reaches 150: the retargeting list of
    "big" (300 users); not its exclusion-targeting list (the 100 users outside it), whose size
    is published as 0, nor any list of a type whose overlap is hidden."""
    kx, overlap_dir, matching_path = overlap_room
    out = tmp_path / "users.csv"
    overlap_path = str(overlap_dir / "overlap.parquet")
    call = lambda: hand_out(kind, audience_type, out, overlap_path, matching_path, spark)  # noqa: E731
    if not allowed or kind == "exclusion_targeting":
        with pytest.raises(kx.MediaDcrError) as raised:
            call()
        assert raised.value.safe_str() == (UNSAFE if not allowed else SMALL_EXCLUSION)
        assert not out.exists()
        return
    call()
    assert set(out.read_text().split()) == {f"p{i:03d}" for i in BIG}


def test_advertiser_size_counts_distinct_non_null_ids(kx, spark, tmp_path):
    matching = [(f"p{i}", f"m{i}") for i in range(10)]
    # "a": ids m0..m4, m0 twice, three rows without an id; "nulls": only rows without an id.
    audiences = ([(f"m{i}", "a") for i in range(5)] + [("m0", "a")] + [(None, "a")] * 3 + [(None, "nulls")] * 2)
    for sub in ("out", "temp"):
        (tmp_path / sub).mkdir()
    kx.overlap_basic(matching_path=_parquet(spark, matching, "user_id string, matching_id string",
                                            tmp_path / "m.parquet"),
                     audiences_path=_parquet(spark, audiences, "matching_id string, audience_type string",
                                             tmp_path / "a.parquet"),
                     output_dir=str(tmp_path / "out"), temp_dir=str(tmp_path / "temp"), ss=spark, add_noise=False)
    entries = json.loads((tmp_path / "out" / "overlap.json").read_text())["overlap_statistics"]
    assert [(e["audience_type"], e["advertiser_size"], e["overlap_size"]) for e in entries] == [
        ("a", 5, 5), ("nulls", 0, 0)]


def _scored(folder, ratios):
    """scored_users.json with one XGB entry per ratio: the addressable users are that share of
    a population of 10,000; each seed audience (400 users) is large enough to be offered."""
    folder.mkdir(parents=True, exist_ok=True)
    entries = []
    for index, ratio in enumerate(ratios):
        addressable = round(ratio * 10_000)
        entries.append({"audience_type": f"t{index}", "model_name": "XGB", "path": f"scored_{index}.csv",
                        "num_users": addressable + 7, "num_audience_users_in_overlap": 7,
                        "num_scored_users": 20_000, "num_top_users": addressable,
                        "publisher_population_size": 10_000, "seed_users_path": f"seed_{index}.csv",
                        "upload": {"total": str(index), "members": 400}})
        (folder / f"seed_{index}.csv").write_text("".join(f"s{i}\n" for i in range(400)))
    (folder / "scored_users.json").write_text(json.dumps({"scored_users": entries, "publisher_data": PUBLISHER_DATA}))
    return str(folder)


RATIOS = [0.29, 0.57, 0.58, 0.14, 0.5]


@pytest.mark.parametrize("version", ["v0", "v3", "v4", "v5"])
def test_largest_reach_is_the_rounded_share(version, tmp_path, seeded):
    with imported_package(ARCHIVE[version], tmp_path / "package"):
        from kx_media_dcr import activation

        scored = _scored(tmp_path / "scored", RATIOS)
        if version == "v0":  # noise off: the reach levels need no secret
            audiences = activation._lookalike_audiences(scored, activation.FigureNoise(enabled=False), 150)
            top = {}
            for audience in audiences:
                top[audience.audience_type] = max(top.get(audience.audience_type, 0), audience.reach)
        else:
            if version in SPARK_VERSIONS:
                from kx_media_dcr.privacy import FigureNoise

                listed = activation.lookalike_audiences(scored, FigureNoise(), hidden=True)
            else:  # absolute values hidden and noise off: the reach levels need no secret
                listed = activation._lookalike_audiences(scored, hide_absolute_values=True, min_size=150,
                                                         noise=activation.FigureNoise(enabled=False))
            top = {e["audience_type"]: max(f["reach"] for f in e["filtered_audiences"]) for e in listed}
    assert top == {f"t{i}": round(100 * r) for i, r in enumerate(RATIOS)}


def test_lookalike_hand_out_matches_the_seed_choice(kx, tmp_path):
    """Two activated lists of one type and reach (200 users), one keeping the seed audience, one
    leaving it out; only the second is published. The publisher gets the second."""
    scored = tmp_path / "scored"
    _scored(scored, [0.5])
    rows = [(f"s{i}", 1.0 - i / 1000, 1 if i % 2 == 0 else 0) for i in range(500)]
    pd.DataFrame(rows).to_csv(scored / "scored_0.csv", header=False, index=False)
    activated = {"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": "t0", "activation_type": "lookalike", "reach": 2, "exclude_seed_audience": False,
         "is_published": False},
        {"audience_type": "t0", "activation_type": "lookalike", "reach": 2, "exclude_seed_audience": True,
         "is_published": True}]}
    activated_path = tmp_path / "activated_audiences.json"
    activated_path.write_text(json.dumps(activated))
    persisted = tmp_path / "persisted"
    persisted.mkdir()
    kx.create_activated_audiences(output_dir=str(persisted), scored_users_dir=str(scored),
                                  activated_audiences_path=str(activated_path), enabled=["lookalike"])
    index = json.loads((persisted / "activated_audience_users.json").read_text())["activated_audiences"]
    assert [(e["reach"], e["exclude_seed_audience"], e["num_users"]) for e in index] == [(2, False, 200),
                                                                                          (2, True, 200)]
    for require_is_published, want_file in ((True, "users_1.csv"), (False, "users_0.csv")):
        out = tmp_path / f"out_{require_is_published}.csv"
        kx.get_activated_audience(
            requested_audience=kx.RequestedAudience(audience_type="t0", activation_type="lookalike", reach=2),
            activated_audiences_path=str(activated_path), lookalike_audiences_dir=str(persisted),
            lookalike_audiences_config_path=str(persisted / "activated_audience_users.json"),
            overlap_path=None, matching_path=None, output_csv_path=str(out), output_dir=str(tmp_path), ss=None,
            require_is_published=require_is_published, enabled=["lookalike"])
        assert out.read_bytes() == (persisted / want_file).read_bytes()
    assert (persisted / "users_0.csv").read_bytes() != (persisted / "users_1.csv").read_bytes()
    assert not {f"s{i}" for i in range(0, 500, 2)} & set((tmp_path / "out_True.csv").read_text().split())


@pytest.mark.parametrize("reach,enabled,refusal", [
    # Reaches 1 to 50 of the half of the population that is addressable are on offer.
    (50, ["lookalike"], None),
    # A reach beyond the offer gave the whole addressable list; a fraction was never offered.
    (60, ["lookalike"], "The requested audience is not among the available audiences"),
    (2.5, ["lookalike"], "The requested audience is not among the available audiences"),
    (2, ["retarget", "exclusion_targeting"], "Lookalike audiences are not enabled in this data room"),
])
def test_only_lookalike_audiences_on_offer_get_a_list(kx, tmp_path, reach, enabled, refusal):
    """The activated-audiences file is the advertiser's upload: a lookalike list is created only
    for a type and reach that the available audiences offer, in a room that enables lookalike
    audiences; a refusal writes nothing."""
    scored = tmp_path / "scored"
    _scored(scored, [0.5])
    pd.DataFrame([(f"s{i}", 1.0 - i / 10_000, i % 2) for i in range(5_007)]).to_csv(
        scored / "scored_0.csv", header=False, index=False)
    activated = tmp_path / "activated_audiences.json"
    activated.write_text(json.dumps({"activated_audiences": [
        {"audience_type": "t0", "activation_type": "lookalike", "reach": reach, "exclude_seed_audience": False}]}))
    persisted = tmp_path / "persisted"
    persisted.mkdir()
    create = lambda: kx.create_activated_audiences(output_dir=str(persisted), scored_users_dir=str(scored),  # noqa: E731
                                                   activated_audiences_path=str(activated), enabled=enabled)
    if refusal is None:
        create()
        (listed,) = json.loads((persisted / "activated_audience_users.json").read_text())["activated_audiences"]
        assert listed["num_users"] == 5_000  # half the population: every addressable user
        return
    with pytest.raises(kx.MediaDcrError) as raised:
        create()
    assert raised.value.safe_str() == refusal
    assert not list(persisted.iterdir())


def test_under_hiding_the_model_quality_gives_back_no_seed_size(kx, tmp_path):
    """Shown, the offer's curve at the fixed grid gives the seed's share of the held-out users
    back (with the published population, the seed size) well within 25%; where the room hides
    absolute values the offer and the report publish of each evaluation its area alone, and no
    reach has a point."""
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
    from hidden_quality import held_out_room, seed_share, sizes_given_back
    from media_rooms import CONFIG, record_held_out_others

    held_out_room(tmp_path, 2_000, 10_000)
    scored = json.loads((tmp_path / "scored_users.json").read_text())
    scored["publisher_data"] = PUBLISHER_DATA
    (tmp_path / "scored_users.json").write_text(json.dumps(scored))
    record_held_out_others(tmp_path)
    from kx_media_dcr import activation
    from kx_media_dcr.privacy import FigureNoise

    offers, reports = {}, {}
    for hidden in (False, True):
        (offers[hidden],) = activation.lookalike_audiences(str(tmp_path), FigureNoise(), hidden=hidden)
        config = tmp_path / "config.json"
        config.write_text(CONFIG.replace('"hideAbsoluteValuesFromInsights":false',
                                         f'"hideAbsoluteValuesFromInsights":{str(hidden).lower()}'))
        kx.load_config(str(config))
        kx.retrieve_model_quality_report(output_dir=str(tmp_path), scored_users_dir=str(tmp_path))
        report = json.loads((tmp_path / "model_quality.json").read_text())
        reports[hidden] = report["reports_by_model"][0]["reports_by_audience"][0]["model_quality"]
    shown = offers[False]["quality"]["roc_curve"]
    assert len(shown["fpr"]) == 101 and seed_share(shown) == pytest.approx(0.2, rel=0.1)
    # Shown, the held-out counts the scoring published give the seed size back as well.
    assert set(sizes_given_back(shown, 10_000, 2_000)) == {"held-out seed users", "held-out seed share", "curve"}
    assert all(f["quality"] for f in offers[False]["filtered_audiences"])
    curve = offers[True]["quality"]["roc_curve"]
    assert sizes_given_back(curve, 10_000, 2_000) == {}
    # Hidden, the offer keeps its area: that under the points it would show.
    assert curve["auc"] == shown["auc"] > 0.5 and {k: v for k, v in curve.items() if k != "auc"} == {
        "fpr": None, "tpr": None, "reach": None, "test_set_size": None, "test_set_positive_examples_size": None}
    assert offers[True]["filtered_audiences"] and all(f["quality"] is None for f in offers[True]["filtered_audiences"])
    assert reports[False]["post_merge"]["roc_curve"]["data"]["fpr"] and reports[False]["sample_size"]
    assert sizes_given_back(reports[False]["post_merge"]["roc_curve"]["data"], 10_000, 2_000)
    hidden = reports[True]
    for entry in (hidden["post_merge"]["roc_curve"], *hidden["pre_merge"]["roc_curve"]):
        assert sizes_given_back(entry["data"], 10_000, 2_000) == {}
        assert entry["data"] == {"fpr": None, "tpr": None, "auc": 0.8, "test_set_size": None,
                                 "test_set_positive_examples_size": None}
    assert hidden["sample_size"] is None
    assert hidden["post_merge"]["jaccard"]["data"] == {"scores": None}


def test_a_retargeting_type_of_a_megabyte_is_cut_in_its_error(kx, spark, tmp_path, monkeypatch):
    """A type the statistics list but the overlap holds no user of is refused naming the type as
    every error names a participant's text: cut (`strict_input.shown`), never repeated whole (a
    type of a megabyte made an error of a megabyte). The statistics' check is passed here so that
    the overlap's own is reached."""
    import importlib

    from long_names import FORGING_NAMES

    retarget = importlib.import_module("kx_media_dcr.retarget")
    monkeypatch.setattr(retarget, "require_activatable", lambda *args: None)
    overlap = _parquet(spark, [("p000", "big", "m000")], "user_id string, audience_type string, matching_id string",
                       tmp_path / "overlap.parquet")
    out = tmp_path / "users.csv"
    # A type of a megabyte, and types that would forge the quotes around them, read as an escape
    # or draw as nothing (`long_names.FORGING_NAMES`).
    for name, expected in FORGING_NAMES.values():
        with pytest.raises(kx.MediaDcrError) as raised:
            retarget.retargeting(output_csv_path=str(out), overlap_path=overlap, audience_type=name, ss=spark)
        assert raised.value.safe_str() == f"Audience type '{expected}' does not exist"
        assert len(raised.value.safe_str()) < 1_100 and not out.exists()
