"""Every node that reads a participant's Parquet table refuses each hostile file of
`hostile_parquet` with the safe error naming the fault and the dataset, before any work and
leaving nothing in its output: the audiences ingestion of the Spark media insights (computes v4
and v5) and of AB media (its v0 archive, which renames what it stores), the AB nodes that read
the validated uploads themselves (v7: the overlap, the attributes of the segments), and the
data-lab statistics over the publisher's datasets (the archives of media insights v3 and v5).
A dataset of several part files is checked as one: its parts' schemas agree.

Each reader hands its file to the shared check (`strict_input.check_parquet`) before its
engine reads anything, with its dataset's name and the columns it reads. Every hostile file is
run through the check of each reader's archive, with that reader's name and columns; and each
reader runs as the room runs it over the shipped archive on the files whose refusal follows
from what the reader does: a fault in each column it reads (which it must name to the check),
a value past the field size, and the rows past the bound (read from the footer, before any
work). Every case runs with the CSV reader's field size of the process lifted, as code run
before in the same process may leave it: the field size refused by stays the same."""
import csv
import json
import sys
import tarfile
import time
from pathlib import Path

import pandas as pd
import pytest

from sandbox import ARCHIVES, REPO, imported_package, run_script  # noqa: I100 (puts the shared support on the path)
from hostile_parquet import (DISAGREEING, FOUND_AS_READ, HOSTILE_PARQUET, MAX_FOOTER_BYTES, SEVERAL_FILES,
                             UNDECODABLE_NAMES, UNREAD_COLUMN_CASES, expected_error, write_footer_of, write_hostile_parquet,
                             write_part_files, write_unread_column_case)
from irregular_files import within_limit
from media_rooms import MediaRoom

AUDIENCES, MATCHING, SEGMENTS = ("matching_id", "audience_type"), ("user_id", "matching_id"), ("user_id", "segment")
AB_SCRIPTS = REPO / "assets" / "ab_media"
MI_ARCHIVES = {v: ARCHIVES / "media_insights" / f"kx_media_dcr_{v}.tar.gz" for v in ("v3", "v4", "v5")}
AB_ARCHIVES = {v: ARCHIVES / "ab_media" / f"kx_media_dcr_{v}.tar.gz" for v in ("v0", "v7")}
DL_V15 = ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz"
DL_API = {"kx_media_dcr_api.tar.gz": ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"}
AB_CONFIG = json.dumps({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": False,
                        "enableRuleBasedAudiences": True})


def _parquet_folder(folder: Path, frame: pd.DataFrame) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    frame.to_parquet(folder / "dataset.parquet", index=False)
    return folder


def _media_insights(version):
    def run(tmp_path: Path, hostile: Path):
        room = MediaRoom(version, tmp_path)
        # The upload's folder as given: its file, or its folder of part files.
        room.files["audiences"] = hostile.parent
        return room.run("ingest_audiences", expect_ok=False)
    return run


def _ab_ingest(tmp_path: Path, hostile: Path):
    return run_script(tmp_path / "node", AB_SCRIPTS / "family_v0" / "ingest_audiences.py", "run.py",
                      AB_ARCHIVES["v0"],
                      {"config.json": AB_CONFIG, "audiences": hostile.parent})


def _ab_overlap(dataset):
    """The AB v7 overlap over the validated uploads, `dataset` the hostile one."""
    def run(tmp_path: Path, hostile: Path):
        mounts = {"config.json": AB_CONFIG,
                  "ingest_audiences": _parquet_folder(tmp_path / "audiences", pd.DataFrame(
                      {"matching_id": ["m1", "m2"], "audience_type": ["shoes", "hats"]})),
                  "ingest_matching": _parquet_folder(tmp_path / "matching", pd.DataFrame(
                      {"user_id": ["u1", "u2"], "matching_id": ["m1", "m2"]}))}
        mounts[f"ingest_{dataset}"] = hostile.parent
        return run_script(tmp_path / "node", AB_SCRIPTS / "family_v7" / "overlap.py", "run.py",
                          AB_ARCHIVES["v7"], mounts)
    return run


def _ab_data_attributes(tmp_path: Path, hostile: Path):
    """The AB v7 attributes of the publisher's validated segments, the hostile upload."""
    return run_script(tmp_path / "node", AB_SCRIPTS / "family_v7" / "data_attributes.py", "run.py",
                      AB_ARCHIVES["v7"],
                      {"config.json": AB_CONFIG, "ingest_segments": hostile.parent})


def _statistics(script, archive, mounts=None):
    """The data-lab statistics of a publisher whose users dataset is the hostile one."""
    def run(tmp_path: Path, hostile: Path):
        root = tmp_path / "node"
        config = {"dataset_users": {"path": f"{root}/input/matching/dataset.parquet"}, "dataset_segments": None,
                  "dataset_demographics": None, "dataset_embeddings": None}
        return run_script(root, REPO / "assets" / "data_lab" / script, "publisher_data_statistics.py",
                          archive, {"matching": hostile.parent, "datalab_config.json": json.dumps(config),
                                    **(mounts or {})})
    return run


# reader -> (how it runs, the dataset its errors name, the columns it reads, its archive)
READERS = {
    "media_insights_v4_ingest_audiences": (_media_insights("v4"), "audiences", AUDIENCES, MI_ARCHIVES["v4"]),
    "media_insights_v5_ingest_audiences": (_media_insights("v5"), "audiences", AUDIENCES, MI_ARCHIVES["v5"]),
    "ab_v0_ingest_audiences": (_ab_ingest, "audiences", AUDIENCES, AB_ARCHIVES["v0"]),
    "ab_v7_overlap_audiences": (_ab_overlap("audiences"), "audiences", AUDIENCES, AB_ARCHIVES["v7"]),
    "ab_v7_overlap_matching": (_ab_overlap("matching"), "matching", MATCHING, AB_ARCHIVES["v7"]),
    "ab_v7_data_attributes_segments": (_ab_data_attributes, "segments", SEGMENTS, AB_ARCHIVES["v7"]),
    "data_lab_statistics_v5_archive": (_statistics("publisher_data_statistics_v5.py", MI_ARCHIVES["v5"]), "matching",
                                       MATCHING, MI_ARCHIVES["v5"]),
    "data_lab_statistics_v3_archive": (_statistics("publisher_data_statistics_v3.py", MI_ARCHIVES["v3"]), "matching",
                                       MATCHING, MI_ARCHIVES["v3"]),
    "data_lab_v15_statistics": (_statistics("publisher_data_statistics_v13.py", DL_V15, DL_API), "matching", MATCHING,
                                DL_V15),
}
# The v3 archive's statistics read the users dataset's first column alone, as a column of ids.
FIRST_COLUMN_ONLY = {"data_lab_statistics_v3_archive": {"struct", "map", "list", "nul-in-type", "long-type-names"}}
# The files each reader runs on end to end: a type fault in the first column and a value fault in
# the second (a column the reader left out of the check would let one through), a value longer
# than the field size (whatever limit the process was left with), 10^8 rows (the
# footer read before the engine reads anything, within the time of a node that refuses at once),
# and a footer that states fewer rows than its pages hold (which the engine trusted, and failed
# on mid-job); a part file, or the upload, linking to a file outside the upload (whose rows were
# stored), and part files past their bound (those of no row group counted).
END_TO_END = ("binary", "nul-in-type", "id-of-a-million-characters", "rows-past-the-bound",
              "footer-understates-rows", "part-file-linking-outside", "upload-linking-outside",
              "part-files-past-the-bound")


@pytest.fixture(autouse=True)
def lifted_field_size_limit():
    """The CSV reader's field size of the process lifted, as a check reading its own files in the
    same process before a node may leave it."""
    limit = csv.field_size_limit(sys.maxsize)
    yield
    csv.field_size_limit(limit)


def _cases(reader: str):
    return [case for case in sorted(HOSTILE_PARQUET) if case not in FIRST_COLUMN_ONLY.get(reader, ())]


def _refusals(reader: str, folder: Path) -> dict:
    """{case: the safe error of the check of the reader's archive on the case's file, None where
    it passes}: each hostile file checked as the reader checks it, by its dataset's name and the
    columns it reads (the v3 archive's statistics check the whole file, then its first column)."""
    _, table, columns, archive = READERS[reader]
    checks = [[], list(columns[:1])] if reader in FIRST_COLUMN_ONLY else [list(columns)]
    refusals = {}
    if archive == DL_V15:
        # The data lab's package imports the platform's beside it.
        with tarfile.open(DL_API["kx_media_dcr_api.tar.gz"]) as platform:
            platform.extractall(folder / "package", filter="data")
    with imported_package(archive, folder / "package") as kx:
        from kx_media_dcr.error import MediaDcrError

        for case in sorted(HOSTILE_PARQUET):
            hostile = write_hostile_parquet(case, folder / case / "dataset.parquet", columns)
            try:
                # A reader that waits on a named pipe fails the test rather than hang it.
                with within_limit():
                    for checked in checks:
                        kx.strict_input.check_parquet(str(hostile), table, checked)
                refusals[case] = None
            except MediaDcrError as error:
                refusals[case] = error.safe_str()
    return refusals


@pytest.mark.parametrize("reader", sorted(READERS))
def test_the_check_of_every_reader_refuses_every_hostile_file(tmp_path, reader):
    """The check each reader's archive ships, given that reader's dataset and columns, refuses
    every hostile file with the safe error naming its fault."""
    _, table, columns, _ = READERS[reader]
    refusals = _refusals(reader, tmp_path)
    cases = _cases(reader)
    assert {case: refusals[case] for case in cases} == {case: expected_error(case, table, columns) for case in cases}


@pytest.mark.parametrize("case", END_TO_END)
@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_hostile_parquet_upload_is_refused_before_any_work(spark, tmp_path, reader, case):
    run, table, columns, _ = READERS[reader]
    if case in FIRST_COLUMN_ONLY.get(reader, ()):
        pytest.skip("the reader reads the first column alone")
    hostile = write_hostile_parquet(case, tmp_path / "upload" / "dataset.parquet", columns)
    assert hostile.stat().st_size < 512 * 1024
    start = time.perf_counter()
    result = run(tmp_path / "run", hostile)
    seconds = time.perf_counter() - start
    assert (result.code, result.safe_error) == (1, expected_error(case, table, columns)), result.stderr[-3000:]
    assert "Traceback" not in result.stderr and "Exception" not in result.stderr
    assert not list(result.output.iterdir())
    if case == "rows-past-the-bound":
        # Refused from the footer: the time of a node that refuses its input at once.
        assert seconds < 20, seconds


@pytest.mark.parametrize("case", sorted(UNDECODABLE_NAMES))
@pytest.mark.parametrize("reader", ["media_insights_v5_ingest_audiences", "ab_v0_ingest_audiences",
                                    "data_lab_v15_statistics"])
def test_a_part_file_whose_name_is_no_text_is_refused_in_one_safe_line(spark, tmp_path, reader, case):
    """A part file named in bytes that are not UTF-8 is refused by the node, its name escaped,
    before the library or the engine is given it (the library's reading of its footer failed
    on the name in a raw traceback), and nothing is left."""
    run, table, columns, _ = READERS[reader]
    hostile = write_hostile_parquet(case, tmp_path / "upload" / "dataset.parquet", columns)
    result = run(tmp_path / "run", hostile)
    assert (result.code, result.safe_error) == (1, expected_error(case, table, columns)), result.stderr[-3000:]
    assert "Traceback" not in result.stderr and "Error:" not in result.stderr.replace("Safe error:", ""), \
        result.stderr[-3000:]
    assert not list(result.output.iterdir())


@pytest.mark.parametrize("reader", ["media_insights_v5_ingest_audiences", "ab_v7_overlap_matching",
                                    "data_lab_v15_statistics"])
def test_part_files_within_the_row_bound_alone_are_refused_together(spark, tmp_path, reader):
    """Two part files of 30,000,000 rows each (by their footers) are refused as one dataset of
    60,000,000 rows, before any work: the bound holds for the dataset, not for each file."""
    run, table, columns, _ = READERS[reader]
    hostile = write_hostile_parquet("rows-past-the-bound-in-two-files", tmp_path / "upload" / "dataset.parquet",
                                    columns)
    assert len(list(hostile.iterdir())) == SEVERAL_FILES["rows-past-the-bound-in-two-files"]
    result = run(tmp_path / "run", hostile)
    assert (result.code, result.safe_error) == (1, expected_error("rows-past-the-bound-in-two-files", table, columns)), \
        result.stderr[-3000:]
    assert not list(result.output.iterdir())


@pytest.mark.parametrize("case", sorted(DISAGREEING))
@pytest.mark.parametrize("reader", sorted(READERS))
def test_part_files_that_disagree_are_refused_before_any_work(spark, tmp_path, reader, case):
    """A dataset of two part files, each sound alone, whose id column is text in one and an
    integer in the other (or integers of two widths), or whose nested column differs in its
    element type, is refused as one dataset from the footers, naming the column and its two
    types, before the engine reads either: the engine read the dataset by one file's schema and
    failed on the other mid-job, with its own traceback."""
    run, table, columns, _ = READERS[reader]
    hostile = write_hostile_parquet(case, tmp_path / "upload" / "dataset.parquet", columns)
    assert len(list(hostile.iterdir())) == SEVERAL_FILES[case]
    result = run(tmp_path / "run", hostile)
    assert (result.code, result.safe_error) == (1, expected_error(case, table, columns)), result.stderr[-3000:]
    assert "Traceback" not in result.stderr and "Exception" not in result.stderr
    assert not list(result.output.iterdir())


@pytest.mark.parametrize("case", sorted(UNREAD_COLUMN_CASES))
def test_a_column_the_digest_reads_is_checked_as_read(spark, tmp_path, case):
    """The AB v7 overlap digests every column of the matching data, those it does not check by
    name as well: a column whose page cannot be read, or whose pages hold other rows than the
    footer states, gives the matching data's safe error before the engine reads it. The pages of
    every column are counted by any check; a damaged page is found only by reading the column
    through, which a check of the named columns alone does not."""
    hostile = write_unread_column_case(case, tmp_path / "upload" / "dataset.parquet", MATCHING)
    expected = UNREAD_COLUMN_CASES[case].format(table="matching")
    with imported_package(AB_ARCHIVES["v7"], tmp_path / "package") as kx:
        from kx_media_dcr.error import MediaDcrError

        try:
            named = kx.strict_input.check_parquet(str(hostile), "matching", list(MATCHING))
        except MediaDcrError as error:
            named = error.safe_str()
    assert named == (3 if case in FOUND_AS_READ else expected)
    result = _ab_overlap("matching")(tmp_path / "run", hostile)
    assert (result.code, result.safe_error) == (1, expected), result.stderr[-3000:]
    assert "Traceback" not in result.stderr and "Exception" not in result.stderr
    assert not list(result.output.iterdir())


@pytest.mark.parametrize("kind", ["string_view", "large_string"])
def test_a_text_column_of_any_arrow_layout_is_ingested_as_text(spark, tmp_path, kind):
    """An upload whose text columns were written as Arrow string views or large strings is read
    as text, as a plain string column is: the media insights v5 ingestion stores its rows."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    layout = pa.string_view() if kind == "string_view" else pa.large_string()
    upload = tmp_path / "upload" / "dataset.parquet"
    upload.parent.mkdir(parents=True)
    pq.write_table(pa.table({"matching_id": pa.array(["m1", "m2", "m3"]).cast(layout),
                             "audience_type": pa.array(["shoes", "hats", "shoes"]).cast(layout)}), upload)
    assert pq.read_schema(upload).field("audience_type").type == layout
    result = _media_insights("v5")(tmp_path / "run", upload)
    assert result.code == 0, result.stderr[-3000:]
    stored = pd.read_parquet(result.output / "audiences.parquet")
    assert sorted(zip(stored["matching_id"], stored["audience_type"])) == [("m1", "shoes"), ("m2", "hats"),
                                                                           ("m3", "shoes")]


def _hidden_files(folder: Path) -> None:
    """A writer's hidden files beside the part files of `folder`: a checksum file of two bytes
    for each (which the engine's file system verified, and failed on mid-job), the engine's
    marker and the marker's checksum."""
    for part in sorted(folder.iterdir()):
        (folder / f".{part.name}.crc").write_bytes(b"\x00\x01")
    (folder / "_SUCCESS").write_bytes(b"")
    (folder / "._SUCCESS.crc").write_bytes(b"\x00\x01")


@pytest.mark.parametrize("reader", sorted(READERS))
def test_hidden_files_beside_the_part_files_never_reach_the_engine(spark, tmp_path, reader):
    """A sound part file beside a hidden checksum file that cannot be verified and the engine's
    marker is read as if they were not there: the node ends well and writes its outputs (the
    engine read the checksum file and failed mid-job, "EOFException: Read past End of File", in
    a Java traceback naming its path)."""
    run, table, columns, _ = READERS[reader]
    folder = write_part_files(tmp_path / "upload" / "dataset.parquet", columns, 1)
    _hidden_files(folder)
    result = run(tmp_path / "run", folder)
    assert (result.code, result.safe_error) == (0, None), result.stderr[-3000:]
    assert "Traceback" not in result.stderr and "Exception" not in result.stderr
    assert list(result.output.iterdir())


@pytest.mark.parametrize("reader", ["media_insights_v5_ingest_audiences", "data_lab_v15_statistics"])
def test_many_part_files_and_a_large_footer_are_refused_before_any_is_read(spark, tmp_path, reader):
    """One part file of rows beside 20,000 of no row group, and a footer one byte past its bound,
    are refused at once (the part files were accepted in 79 s, a 64 MiB footer in 52 s)."""
    run, table, columns, _ = READERS[reader]
    many = write_part_files(tmp_path / "many" / "dataset.parquet", columns, 20_001)
    large = write_footer_of(tmp_path / "large" / "dataset.parquet", columns, MAX_FOOTER_BYTES + 1)
    for hostile, expected in ((many, f"The {table} dataset holds 20001 part files; at most 1000 are allowed"),
                              (large, expected_error("footer-past-the-bound", table, columns))):
        start = time.perf_counter()
        result = run(tmp_path / "run", hostile)
        seconds = time.perf_counter() - start
        assert (result.code, result.safe_error) == (1, expected), result.stderr[-3000:]
        assert not list(result.output.iterdir())
        assert seconds < 20, seconds
