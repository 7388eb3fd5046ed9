"""An insights count of a segment is never published above the segment's published size, in
every lineage of the Spark insights, each read from its shipped archive, from the shared
fixture of segments inside every audience (support/inside_segments.py). The SQLite media
insights run the same rule on their own room (media_insights/test_mi_package_rules.py)."""
import json
import tarfile

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package
# (the support modules are on the path once the sandbox is imported)
import inside_segments as fixture  # noqa: E402

# One archive of each source of the insights: v4 ships v5's, every AB revision AB v7's, and
# the data labs v13's (AB v7's, its result checked against the published model).
ARCHIVE_OF = {
    "media_insights_v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz",
    "ab_v7": ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz",
    "data_lab_v13": ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz",
}
PLATFORM_OF = {"data_lab_v13": ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"}
SCHEMAS = {"matching": ("user_id", "matching_id"), "segments": ("user_id", "segment"),
           "relevant": ("user_id", "scope"), "audiences": ("matching_id", "audience_type")}


def _parquet(folder, name, rows):
    columns = list(zip(*rows))
    table = pa.table({column: pa.array(values, pa.string()) for column, values in zip(SCHEMAS[name], columns)})
    pq.write_table(table, folder / f"{name}.parquet")
    return str(folder / f"{name}.parquet")


@pytest.mark.parametrize("lineage", sorted(ARCHIVE_OF))
def test_no_insights_count_exceeds_its_segments_published_size(lineage, spark, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    monkeypatch.setenv("KX_ENABLE_DEBUG_MODE", "false")
    target = tmp_path / "package"
    if lineage in PLATFORM_OF:
        target.mkdir()
        with tarfile.open(PLATFORM_OF[lineage]) as platform:
            platform.extractall(target, filter="data")
    tables = {**fixture.publisher_rows(), "audiences": fixture.audience_rows()}
    paths = {name: _parquet(tmp_path, name, rows) for name, rows in tables.items()}
    out, temp = tmp_path / "out", tmp_path / "temp"
    out.mkdir()
    temp.mkdir()
    with imported_package(ARCHIVE_OF[lineage], target) as kx:
        kx.overlap_basic(matching_path=paths["matching"], audiences_path=paths["audiences"], output_dir=str(out),
                         temp_dir=str(temp), ss=spark, min_overlap_size_in_statistics=fixture.MIN_OVERLAP,
                         add_noise=True)
        kx.compute_data_insights(output_dir=str(out), ss=spark, segments_path=paths["segments"],
                                 relevant_users_path=paths["relevant"], overlap_path=str(out / "overlap.parquet"),
                                 audiences_path=paths["audiences"], temp_dir=str(temp),
                                 min_postmatch_postround_segment_size=fixture.MIN_GROUP,
                                 min_overlap_size_in_statistics=fixture.MIN_OVERLAP, add_noise=True)
    rows = fixture.rows_by_type(json.loads((out / "segments.json").read_text()))
    # Every type is listed, and most of its segments are shown (the overlap of 195 users is far
    # above the minimum; a segment drawn under the least group is hidden).
    assert sorted(rows) == [f"t{k}" for k in range(fixture.TYPES)]
    assert fixture.over_their_segments(rows) == []
    # The clip binds in some rows, not in all: the fixture draws counts above their segments.
    clipped = fixture.at_their_segments(rows)
    assert len(clipped) >= fixture.TYPES * fixture.SEGMENTS_PER_TYPE // 2 and 3 <= sum(clipped) < len(clipped), clipped
