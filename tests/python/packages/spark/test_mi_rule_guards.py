"""Two rules of the media insights packages that the room fixtures cannot show, called directly on
the packed archives: the exclusion-targeting sizes of the Spark revisions count users where a
user has two matching ids, and the insights of the SQLite revisions keep their own minimum on
the overlap the overlap statistics published."""
import csv
import json

from sandbox import ARCHIVES, imported_package

MEDIA_INSIGHTS = ARCHIVES / "media_insights"
MINIMUM = 150


def _csv(path, rows) -> str:
    with open(path, "w", newline="") as target:
        csv.writer(target, lineterminator="\n").writerows(rows)
    return str(path)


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


def test_the_insights_keep_their_own_minimum_on_the_published_overlap(tmp_path):
    """As the hand-out of a retargeting list, the insights keep the minimum of 150 on the overlap
    the overlap statistics published, whatever those statistics did. On statistics computed
    without noise or minimum, the type of 149 matched users shows no rows and the type of 150
    shows its row (all its users in one segment)."""
    users = [f"u{i:03d}" for i in range(299)]
    uploads = {"short": users[:149], "full": users[149:]}
    with imported_package(MEDIA_INSIGHTS / "kx_media_dcr_v3.tar.gz", tmp_path / "package") as kx:
        o = str(tmp_path)
        kx.ingest_segments(output_dir=o, csv_path=_csv(tmp_path / "s.csv", [(u, "news") for u in users]))
        kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")
        kx.ingest_audiences(output_dir=o, csv_path=_csv(tmp_path / "a.csv", [
            ("m" + u[1:], audience_type) for audience_type, ids in uploads.items() for u in ids]))
        kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                           matching_csv_path=_csv(tmp_path / "m.csv", [(u, "m" + u[1:]) for u in users]))
        kx.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db",
                         audiences_path=f"{o}/audiences.db", output_dir=o, add_noise=False)
        kx.compute_data_insights(db_path=f"{o}/insights.db", segments_path=f"{o}/segments.db",
                                 relevant_users_path=f"{o}/relevant_users.db", overlap_path=f"{o}/overlap.db",
                                 min_postmatch_postround_segment_size=100, min_overlap_size_in_statistics=MINIMUM,
                                 output_dir=o, add_noise=False)
    statistics = {s["audience_type"]: s["overlap_size"]
                  for s in json.loads((tmp_path / "overlap.json").read_text())["overlap_statistics"]}
    rows = {a["audience_type"]: [r[0] for g in a["aggregations"] for r in g["rows"]]
            for a in json.loads((tmp_path / "segments.json").read_text())["audiences"]}
    assert statistics == {"short": 149, "full": 150}
    assert rows == {"short": [], "full": ["news"]}
