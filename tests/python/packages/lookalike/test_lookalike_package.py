"""The SQLite lineage of the media analytics package called directly: the
pieces whose exact results the room runs only show rounded."""
import json
import random
import sqlite3
from collections import Counter

import pytest

from lookalike_sandbox import Fixture, csv_bytes, import_revision, purge_package, rank_auc, read_lines
from irregular_files import IRREGULAR, make_irregular, refusal, within_limit  # noqa: E402 (the suite's path first)

REVISIONS = ["0.1.0", "0.2.0", "0.3.0"]
# From 0.2.0 on the three thresholds of the insights must be passed.
THRESHOLDS = {"min_postmatch_postround_segment_size": None, "min_overlap_size_in_statistics": None, "round_counts_to": None}


def thresholds(kx):
    """The thresholds the revision takes, and the true counts (the revisions noise them), as
    these tests check the arithmetic on exact hand counts."""
    exact = {"add_noise": False}
    return exact if kx.__file__.split("/")[-3].endswith("0.1.0") else dict(THRESHOLDS, **exact)


@pytest.fixture(scope="module", params=REVISIONS)
def kx(request, tmp_path_factory):
    yield import_revision(request.param, tmp_path_factory.mktemp("pkg"))
    purge_package()


def ingest_advertiser_and_matching(kx, out, audiences_csv, matching_csv):
    """Ingests both datasets; returns the keyword arguments that name the
    databases for the overlap and the advertiser preparation."""
    if hasattr(kx, "ingest_matching_info"):
        kx.ingest_matching_info(output_dir=out, audiences_csv_path=audiences_csv, matching_csv_path=matching_csv)
        return {"matching_path": f"{out}/matching.db"}, {"matching_path": f"{out}/matching.db"}
    kx.ingest_audiences(output_dir=out, csv_path=audiences_csv)
    kx.ingest_matching(output_dir=out, audiences_db_path=f"{out}/audiences.db", matching_csv_path=matching_csv)
    return ({"matching_path": f"{out}/matching.db", "audiences_path": f"{out}/audiences.db"},
            {"audiences_path": f"{out}/audiences.db"})


def write(path, data):
    path.write_bytes(data)
    return str(path)


def test_error_texts_from_the_database(kx):
    cases = [
        ('near "FORM": syntax error', "Syntax error near 'FORM'", None),
        ("no such column: age2", "No column 'age2' in input data", None),
        ("no such table: segments", "Cannot read from input node 'segments' as it is not available", None),
        ("disk I/O error", "SQL engine internal error", "disk I/O error"),
        ("no such table: a.b", "SQL engine internal error", "no such table: a.b"),
    ]
    for text, safe, unsafe in cases:
        error = kx.MediaDcrError.from_sqlite(sqlite3.OperationalError(text))
        assert error.safe_str() == safe and str(error) == (unsafe or safe)


def test_merge_interleaves_by_weight(kx):
    from kx_media_dcr.score_users import create_proportual_merge, scale_up

    assert list(create_proportual_merge([["a1", "a2", "a3"], ["b1", "b2"]], [1, 2])) == ["a1", "b1", "b2", "a2", "a3"]
    assert list(create_proportual_merge([["a1", "a2"]], [1])) == ["a1", "a2"]
    assert list(create_proportual_merge([["a1", "a2"], ["b1"]], [1, 1], n_obs=2)) == ["a1", "b1"]
    import pandas as pd

    frame = pd.DataFrame({"x": range(100)})
    enlarged = scale_up(frame, 2.5, random_state=7)
    assert len(enlarged) == 250 and enlarged["x"].value_counts().max() == 3
    assert scale_up(frame, 2.5, random_state=7).equals(enlarged)  # seeded by the caller's keyed draw


@pytest.mark.parametrize(
    "content, message",
    [(b"", "Unable to determine number of embeddings"), (b"u1,scope\n", "Number of embeddings cannot be zero")],
)
def test_embeddings_shape_errors(kx, tmp_path, content, message):
    with pytest.raises(kx.MediaDcrError) as caught:
        kx.ingest_embeddings(output_dir=str(tmp_path), csv_path=write(tmp_path / "e.csv", content))
    assert caught.value.safe_str() == message


def test_failed_bulk_import_is_a_safe_error(kx, tmp_path):
    db_path = str(tmp_path / "t.db")
    sqlite3.connect(db_path).execute("CREATE TABLE t (a TEXT)")
    with pytest.raises(kx.MediaDcrError) as caught:
        kx.import_csv_file(db_path, str(tmp_path / "missing.csv"), "t")
    assert caught.value.safe_str() == "Data import failed with exit code 1"
    assert "missing.csv" in str(caught.value)
    # The program's dot-commands quote paths: a quote in a path is refused, not run.
    with pytest.raises(kx.MediaDcrError) as caught:
        kx.import_csv_file(db_path, str(tmp_path / 'x" "t'), "t")
    assert caught.value.safe_str() == "Unsupported character in a file path"


def embeddings_fixture(rng):
    """Users in two scopes; e0 carries the planted signal of the audience."""
    rows, members, users = [], set(), []
    for i in range(600):
        user = f"u{i}"
        users.append(user)
        member = rng.random() < 0.35
        if member:
            members.add(user)
        signal = rng.gauss(1.5 if member else 0.0, 1.0)
        rows.append((user, "web" if i % 2 else "app", f"{signal:.4f}", f"{rng.gauss(0, 1):.4f}"))
    return rows, members, users


UNREADABLE = ["abc", "nan", "inf", "-Infinity", "1e999"]


def with_unreadable_values(rows):
    """The rows with a value of the noise column of every tenth user missing or unreadable:
    10 missing and 50 unreadable values."""
    rows = [list(row) for row in rows]
    for k, i in enumerate(range(0, 600, 10)):
        rows[i][3] = ([""] + UNREADABLE)[k % 6]
    return rows


def test_embeddings_scopes_score_a_planted_signal(kx, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d" * 8)
    rng = random.Random(3)
    rows, members, users = embeddings_fixture(rng)
    out = str(tmp_path)
    # Missing and unreadable values are read as missing (0.0) and counted; scoring goes on.
    kx.ingest_embeddings(output_dir=out, csv_path=write(tmp_path / "embeddings.csv", csv_bytes(with_unreadable_values(rows))))
    assert json.loads((tmp_path / "report.json").read_text()) == {"embeddings": {
        "num_ingested_rows": 600, "num_missing_values": 10, "num_unreadable_values": 50}}
    kx.ingest_segments(output_dir=out, csv_path=write(tmp_path / "segments.csv", csv_bytes((u, "s") for u in users[:500])))
    matching = [(u, f"m{u}") for u in users]
    audience = [(f"m{u}", "members") for u in sorted(members)]
    overlap_paths, _ = ingest_advertiser_and_matching(
        kx, out, write(tmp_path / "a.csv", csv_bytes(audience)), write(tmp_path / "m.csv", csv_bytes(matching)))
    kx.compute_relevant_users(db_path=f"{out}/relevant_users.db", output_dir=out, segments_path=f"{out}/segments.db",
                              embeddings_path=f"{out}/embeddings.db")
    relevant = sqlite3.connect(f"{out}/relevant_users.db")
    assert relevant.execute("SELECT COUNT(*) FROM relevant_publisher_user_ids").fetchone()[0] == 600
    by_scope = dict(relevant.execute("SELECT scope, COUNT(*) FROM relevant_publisher_user_ids_by_scope GROUP BY scope"))
    assert by_scope == {"app": 300, "web": 300}
    rounding = {"round_counts_to": 1} if not thresholds(kx) else {}
    kx.overlap.compute_overlap(f"{out}/overlap.db", relevant_users_path=f"{out}/relevant_users.db",
                               output_dir=out, **overlap_paths, **rounding)
    if rounding:
        overlap = json.loads((tmp_path / "overlap.json").read_text())["audience_types"]
        assert overlap == [{"audience_type": "members", "advertiser_size": len(members), "overlap_size": len(members)}]
    kx.score_users(f"{out}/db.db", output_dir=out, relevant_users_path=f"{out}/relevant_users.db",
                   segments_path=f"{out}/segments.db", matching_db_path=f"{out}/matching.db",
                   embeddings_path=f"{out}/embeddings.db", merged_db_path=f"{out}/overlap.db")
    scored = json.loads((tmp_path / "scored_users.json").read_text())["scored_users"]
    assert [(s["audience_type"], s["num_users"], s["publisher_population_size"]) for s in scored] == [("members", 180, 600)]
    ranked = read_lines(tmp_path / scored[0]["path"])
    assert rank_auc(ranked, users, members) > 0.7
    assert not list(tmp_path.glob("training_data_scope_*.csv")) and not (tmp_path / "scopes.json").exists()


def test_insights_shares_without_rounding(kx, tmp_path):
    """Each user has one segment here, so the shares of every audience sum to 1,
    and each share is the hand count over its total."""
    fixture = Fixture(seed=11, demographics=False, within_bound=True)
    for user in fixture.users:
        fixture.segments[user] = fixture.segments[user][:1]
    # No id of the upload is in more types than an id counts in, so the hand counts below are
    # those of the upload as written.
    assert max(Counter(m for m, _ in set(fixture.audience_rows)).values()) <= kx.privacy.TYPES_PER_ID
    files = fixture.files()
    out = str(tmp_path)
    kx.ingest_segments(output_dir=out, csv_path=write(tmp_path / "segments.csv", files["segments"]))
    _, advertiser_paths = ingest_advertiser_and_matching(
        kx, out, write(tmp_path / "a.csv", files["audiences"]), write(tmp_path / "m.csv", files["matching"]))
    kx.compute_relevant_users(db_path=f"{out}/relevant_users.db", output_dir=out, segments_path=f"{out}/segments.db")
    kx.prepare_advertiser_data(db_path=f"{out}/db.db", output_dir=out, **advertiser_paths)
    paths = kx.compute_data_insights(db_path=f"{out}/db.db", output_dir=out, matching_path=f"{out}/matching.db",
                                     segments_path=f"{out}/segments.db", relevant_users_path=f"{out}/relevant_users.db",
                                     round_floats_to=6, drop_na_segments=False, store_results_as_csv=True,
                                     **thresholds(kx))
    assert sorted(paths["travelers"]) == [("interest",)] and paths["travelers"][("interest",)].endswith("travelers_interest.csv")
    audiences = json.loads((tmp_path / "segments.json").read_text())["audiences"]
    assert [a["audience_type"] for a in audiences] == ["auto_intenders", "tiny", "travelers"]
    # The first revision hides an audience under 150 matched users (the others take the
    # minimum as a threshold, none here): its rows show 0 for every count of the audience.
    first = kx.__file__.split("/")[-3].endswith("0.1.0")
    hidden = {a for a in fixture.audiences if len(fixture.matched_users(a)) < 150} if first else set()
    for entry in audiences:
        aggregation = entry["aggregations"][0]
        assert aggregation["aggregation"][1:] == [] and "reach" not in entry
        rows = [dict(zip(aggregation["columns"], row)) for row in aggregation["rows"]]
        if entry["audience_type"] in hidden:
            assert rows and all(r["count_users_overlap"] == 0 and r["share_in_overlap"] == 0 for r in rows)
            continue
        assert sum(r["share_in_addressable_audience"] for r in rows) == pytest.approx(1, abs=1e-4)
        assert sum(r["share_in_overlap"] for r in rows) == pytest.approx(1, abs=1e-4)
        matched = fixture.matched_users(entry["audience_type"])
        for r in rows:
            group = fixture.in_segment(r["interest"])
            assert r["addressable_audience_size"] == len(group)
            assert r["count_users_overlap"] == len(group & matched)
            assert r["share_in_overlap"] == pytest.approx(len(group & matched) / len(matched), abs=1e-6)
    overlap = json.loads((tmp_path / "overlap.json").read_text())["overlap_statistics"]
    assert {o["audience_type"]: o["overlap_size"] for o in overlap} == {
        a: 0 if a in hidden else len(fixture.matched_users(a)) for a in fixture.audiences}


def test_audience_sizes_per_reach(kx, tmp_path):
    scored = {"scored_users": [
        {"path": "a.csv", "audience_type": "a", "model_name": "XGB", "num_users": 3000, "publisher_population_size": 10000},
        {"path": "b.csv", "audience_type": "b", "model_name": "XGB", "num_users": 29, "publisher_population_size": 100},
        {"path": "c.csv", "audience_type": "c", "model_name": "XGB", "num_users": 0, "publisher_population_size": 0},
    ]}
    (tmp_path / "scored_users.json").write_text(json.dumps(scored))
    kx.compute_audience_sizes(output_dir=str(tmp_path), scored_users_dir=str(tmp_path))
    sizes = json.loads((tmp_path / "audience_sizes.json").read_text())["audience_sizes"]
    a = [(s["reach"], s["size"]) for s in sizes if s["audience_type"] == "a"]
    assert a[0] == (1, 100) and a[-1] == (30, 3000) and len(a) == 30
    # 0.29 * 100 is slightly below 29 in double precision; the reach rounds it back to 29.
    assert max(s["reach"] for s in sizes if s["audience_type"] == "b") == 29
    assert not [s for s in sizes if s["audience_type"] == "c"]


@pytest.mark.parametrize("bucket, minimum, ok", [(100, 50, False), (100, 100, True), (100, None, True), (None, 50, True)])
def test_overlap_minimum_is_at_least_the_bucket(kx, tmp_path, bucket, minimum, ok):
    if kx.__file__.split("/")[-3].endswith("0.1.0"):
        # The first revision has no overlap threshold to check.
        import inspect

        assert "min_overlap_size_in_statistics" not in inspect.signature(kx.compute_data_insights).parameters
        return
    call = dict(thresholds(kx), db_path=str(tmp_path / "missing" / "db.db"), segments_path="s", relevant_users_path="r",
                min_overlap_size_in_statistics=minimum, round_counts_to=bucket)
    with pytest.raises(Exception) as caught:
        kx.compute_data_insights(**call)
    if ok:
        # It went on, and failed on the missing folder: the database cannot be created there.
        assert caught.value.safe_str() == "The computation failed: a database file could not be created or opened"
    else:
        assert caught.value.safe_str() == "Min overlap by audience size must be at least the bucket size"


def test_groups_rounding_to_nothing(kx, tmp_path):
    """With buckets of 100 the ten users of the literal "N/A" segment round to 0:
    from 0.3.0 on such a group is left out, before it shows without affinity."""
    fixture = Fixture(seed=5, demographics=False)
    files = fixture.files()
    out = str(tmp_path)
    kx.ingest_segments(output_dir=out, csv_path=write(tmp_path / "segments.csv", files["segments"]))
    _, advertiser_paths = ingest_advertiser_and_matching(
        kx, out, write(tmp_path / "a.csv", files["audiences"]), write(tmp_path / "m.csv", files["matching"]))
    kx.compute_relevant_users(db_path=f"{out}/relevant_users.db", output_dir=out, segments_path=f"{out}/segments.db")
    kx.prepare_advertiser_data(db_path=f"{out}/db.db", output_dir=out, **advertiser_paths)
    kx.compute_data_insights(db_path=f"{out}/db.db", output_dir=out, matching_path=f"{out}/matching.db",
                             segments_path=f"{out}/segments.db", relevant_users_path=f"{out}/relevant_users.db",
                             **dict(thresholds(kx), round_counts_to=100))
    audiences = json.loads((tmp_path / "segments.json").read_text())["audiences"]
    rows = {row[0]: row for row in audiences[0]["aggregations"][0]["rows"]}
    if kx.__file__.split("/")[-3].endswith("0.3.0"):
        assert "N/A" not in rows
    else:
        assert rows["N/A"][1] is None and rows["N/A"][3] == 0.0


def test_no_activated_audience_gives_empty_insights(kx, tmp_path):
    """An empty activation list is an empty advertiser side, not a failure."""
    fixture = Fixture(seed=2, demographics=False)
    out = str(tmp_path)
    kx.ingest_segments(output_dir=out, csv_path=write(tmp_path / "segments.csv", fixture.files()["segments"]))
    kx.compute_relevant_users(db_path=f"{out}/relevant_users.db", output_dir=out, segments_path=f"{out}/segments.db")
    (tmp_path / "created.json").write_text('{"activated_audiences": []}')
    kx.prepare_advertiser_data_for_created_audiences(db_path=f"{out}/db.db", output_dir=out, created_audiences_dir=out,
                                                     created_audiences_config_path=f"{out}/created.json")
    kx.compute_data_insights(db_path=f"{out}/db.db", output_dir=out, segments_path=f"{out}/segments.db",
                             relevant_users_path=f"{out}/relevant_users.db", **thresholds(kx))
    assert json.loads((tmp_path / "segments.json").read_text()) == {"audiences": []}
    assert json.loads((tmp_path / "overlap.json").read_text()) == {"overlap_statistics": []}


def test_data_frame_insights_agree_with_the_database(kx, tmp_path):
    """The reference computation over CSV files gives the hand counts too
    (matching is one to one here, so distinct users and distinct matching ids
    count alike)."""
    import csv

    fixture = Fixture(seed=13)
    files = fixture.files()
    paths = {name: write(tmp_path / f"{name}.csv", data) for name, data in files.items()}
    frames = kx.insights_pandas
    result = frames.compute_data_insights(
        frames.read_advertiser_data(paths["audiences"]), paths["segments"], demographics_path=paths["demographics"],
        matching_path=paths["matching"], round_floats_to=6, drop_na_segments=True, output_dir=str(tmp_path / "csv"),
        aggregations_override=[["interest"], ["age", "gender"]], add_noise=False)
    assert sorted(result) == sorted(fixture.audiences)
    with open(result["travelers"][("interest",)], newline="") as f:
        rows = {row["interest"]: row for row in csv.DictReader(f)}
    assert "N/A" not in rows
    matched = fixture.matched_users("travelers")
    for segment in ("sports", "news", "cars", "travel"):
        group = fixture.in_segment(segment)
        assert float(rows[segment]["addressable_audience_size"]) == len(group)
        assert int(rows[segment]["count_users_overlap"]) == len(group & matched)
        assert float(rows[segment]["share_in_addressable_audience"]) == pytest.approx(len(group) / 800, abs=1e-6)
    assert result["tiny"][("age", "gender")].endswith("tiny_age-gender.csv")


def test_data_frame_insights_publish_no_exact_counts(kx, tmp_path):
    """No room runs the data-frame insights, and they count exactly: asked for as published
    insights (with noise, the default) they are refused before any work and write nothing
    (they wrote exact counts of every group, a single user's included)."""
    fixture = Fixture(seed=13)
    paths = {name: write(tmp_path / f"{name}.csv", data) for name, data in fixture.files().items()}
    frames = kx.insights_pandas
    for options in ({}, {"add_noise": True}):
        with pytest.raises(kx.MediaDcrError) as caught:
            frames.compute_data_insights(frames.read_advertiser_data(paths["audiences"]), paths["segments"],
                                         matching_path=paths["matching"], output_dir=str(tmp_path / "csv"), **options)
        assert caught.value.safe_str().startswith("The data-frame insights count exactly and serve local checks only")
        assert not (tmp_path / "csv").exists()


@pytest.mark.parametrize("case", sorted(IRREGULAR))
def test_data_frame_readers_refuse_a_table_that_is_no_regular_file(kx, tmp_path, case):
    """Each table the data-frame readers take (the audiences, the publisher's segments,
    demographics, embeddings and matching, an activated audience's users), published as a named
    pipe (which pandas waited on for ever), a socket or a folder, is refused in one safe line
    naming what it is, before a byte is read and without waiting."""
    fixture = Fixture(seed=13)
    files = dict(fixture.files(), embeddings=b"u1,web,0.5,1\n")
    frames = kx.insights_pandas
    publisher = getattr(frames, "read_publisher_data", None) or frames.load_publisher_data
    readers = {
        "audiences": lambda paths: frames.read_advertiser_data(str(paths["audiences"])),
        "activated audience users": lambda paths: frames.read_advertiser_data_from_created_audiences(
            str(paths["config"].parent), str(paths["config"])),
        **{table: lambda paths: publisher(*(str(paths[name]) for name in
                                            ("segments", "matching", "demographics", "embeddings")), 2)
           for table in ("segments", "demographics", "embeddings", "matching")},
    }
    for table, read in readers.items():
        folder = tmp_path / table.replace(" ", "_")
        folder.mkdir()
        paths = {name: folder / f"{name}.csv" for name in files}
        for name, data in files.items():
            paths[name].write_bytes(data)
        paths["activated audience users"] = folder / "users.csv"
        paths["config"] = folder / "activated.json"
        paths["config"].write_text(json.dumps({"activated_audiences": [
            {"audience_type": "travelers", "reach": 10, "users_file": "users.csv"}]}))
        if paths[table].exists():
            paths[table].unlink()
        make_irregular(case, paths[table])
        with within_limit(), pytest.raises(kx.MediaDcrError) as caught:
            read(paths)
        assert caught.value.safe_str() == refusal(f"The table '{table}'", case), table
