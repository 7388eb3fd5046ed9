"""Rules of the Spark media insights packages that the room fixtures cannot show, called directly
on the packed archive: the exclusion-targeting sizes count users where a user has two matching
ids, and a count of nobody is drawn like any other."""
import importlib
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.dataset as ds

from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from noise_draws import recorded_draws  # noqa: E402

MEDIA_INSIGHTS = ARCHIVES / "media_insights"


def test_exclusion_sizes_count_users_not_matching_ids(spark, tmp_path):
    """200 publisher users p000-p199, each with matching id m<i>; p000-p009 and p100-p109 also
    with a second id n<i>. The overlap of type "a" is the 50 users p000-p049 (one row per user,
    as the overlap node keeps it), so 150 matchable users lie outside it, holding 160 of the 220
    matching ids: its size without noise is 150."""
    with imported_package(MEDIA_INSIGHTS / "kx_media_dcr_v4.tar.gz", tmp_path / "package"):
        from kx_media_dcr.exclusion_targeting import exclusion_sizes
        from kx_media_dcr.privacy import FigureNoise

        two_ids = list(range(10)) + list(range(100, 110))
        matching = spark.createDataFrame([(f"p{i:03d}", f"m{i:03d}") for i in range(200)]
                                         + [(f"p{i:03d}", f"n{i:03d}") for i in two_ids],
                                         "user_id string, matching_id string")
        overlap = spark.createDataFrame([(f"p{i:03d}", "a", f"m{i:03d}") for i in range(50)],
                                        "user_id string, audience_type string, matching_id string")
        # The uploads' digests are read beside the overlap's folder.
        (tmp_path / "audience_type_uploads.json").write_text(json.dumps({"a": {"total": "0", "members": 60}}))
        (tmp_path / "overlap.parquet").mkdir()
        sizes = exclusion_sizes(matching, overlap, ["a"], FigureNoise(False), 0, str(tmp_path / "overlap.parquet"))
    assert sizes == [150]



def test_a_count_of_nobody_is_drawn_like_any_other(spark, tmp_path):
    """Every function that publishes a count, given a group of nobody, draws the figure's noise as
    it would for a group of one, and decides on the draw: a 0 published without a draw beside a
    1 published with one told that a group's one user is a member (a row that the rest of an
    audience cannot be in showed now and then for a member, never for an id of nobody). The
    package's draws are recorded as it makes them."""
    with imported_package(MEDIA_INSIGHTS / "kx_media_dcr_v5.tar.gz", tmp_path / "package") as kx, \
            recorded_draws() as log:
        from kx_media_dcr.exclusion_targeting import exclusion_sizes

        privacy, quality = kx.privacy, kx.quality_figures
        scoring = importlib.import_module("kx_media_dcr.score_users")
        noise = privacy.FigureNoise(secret=bytes.fromhex(SANDBOX_RESULT_HASH))
        key, nobody = privacy.RequestKey(b"upload"), privacy.GroupDigest(0, 0)
        # Type "all" holds every matchable user, so it leaves nobody out.
        matching = spark.createDataFrame([(f"p{i}", f"m{i}") for i in range(20)], "user_id string, matching_id string")
        overlap = spark.createDataFrame([(f"p{i}", "all", f"m{i}") for i in range(20)],
                                        "user_id string, audience_type string, matching_id string")
        (tmp_path / "audience_type_uploads.json").write_text(json.dumps({"all": {"total": "1", "members": 20}}))
        (tmp_path / "overlap.parquet").mkdir()
        # A scope of 300 users, none of them a seed user.
        pd.DataFrame({"user_id": [f"u{i}" for i in range(300)], "scope": "web", "matchable": 1}).to_parquet(
            tmp_path / "training.parquet", index=False)
        training = scoring.TrainingTable(ds.dataset(str(tmp_path / "training.parquet"), format="parquet"),
                                         {"at_0": np.zeros(0, dtype=object)})
        publish = {
            "overlap.advertiser_size": lambda: kx.overlap.published_sizes(noise, "t", nobody, nobody, 150),
            "insights.count": lambda: kx.insights.published_count(noise, "insights.count", key, 0),
            "exclusion_targeting.size": lambda: exclusion_sizes(matching, overlap, ["all"], noise, 150,
                                                                str(tmp_path / "overlap.parquet")),
            "seed_audience_size": lambda: scoring.published_seed_count(noise, key, 0),
            "lookalike.scope_seed": lambda: scoring.scope_admitted(training, "web", "at_0", noise, key),
            "model_quality.test_set_positive_examples_size": lambda: quality.quality_shown(noise, key, 0, 400),
            "model_quality.sample_size": lambda: quality.published_quality_count(noise, "sample_size", key, 0),
        }
        for call in publish.values():
            call()
    drawn_at_zero = {figure for (_, figure, _), counts in log.draws.items() if 0 in counts}
    assert set(publish) | {"overlap"} <= drawn_at_zero, sorted(set(publish) | {"overlap"} - drawn_at_zero)
