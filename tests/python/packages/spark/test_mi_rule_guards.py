"""A rule of the Spark media insights packages that the room fixtures cannot show, called directly
on the packed archive: the exclusion-targeting sizes count users where a user has two matching
ids."""
import json

from sandbox import ARCHIVES, imported_package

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

