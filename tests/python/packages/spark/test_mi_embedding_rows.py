"""The embeddings kept as one list column between the nodes of the Spark lineages: the one reader
of a stored table's features (`stored_embeddings.feature_rows`) reads a list and a column per
value alike and refuses lists of another width; the training table's rows are ordered by scope
and user across its parts, by a read of the stored values that takes their digest too; the
digest of a list is that of the same values in columns; the data labs read the width of a list
and refuse unequal ones."""
import importlib

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from sandbox import ARCHIVES, imported_package

V5_ARCHIVE = ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"


@pytest.fixture(scope="module")
def kx(tmp_path_factory):
    with imported_package(V5_ARCHIVE, tmp_path_factory.mktemp("package")):
        yield lambda name: importlib.import_module(f"kx_media_dcr.{name}")


def _lists(values, missing=()):
    return pa.array([None if i in missing else list(row) for i, row in enumerate(values)], type=pa.list_(pa.float64()))


@pytest.mark.parametrize("block", [1, 5, 10_000])
def test_a_list_and_a_column_per_value_give_the_same_matrix(kx, monkeypatch, block):
    """From Arrow or from a frame, stored as one list or as a column per value (older stored
    tables), the matrix is the same, row-major and of the type asked for."""
    stored = kx("stored_embeddings")
    monkeypatch.setattr(stored, "BLOCK_VALUES", block)
    values = np.random.default_rng(2).normal(size=(17, 3))
    names = ["e0", "e1", "e2"]
    listed = pa.table({"user_id": [f"u{i}" for i in range(17)],
                       "embedding": pa.chunked_array([_lists(values[:6]), _lists(values[6:])])})
    columns = pa.table({"user_id": [f"u{i}" for i in range(17)], **{n: values[:, i] for i, n in enumerate(names)}})
    for table in (listed, columns, listed.to_pandas(), columns.to_pandas()):
        for dtype in (np.float64, np.float32):
            x = stored.feature_rows(table, names, dtype)
            assert x.dtype == dtype and x.flags["C_CONTIGUOUS"] and x.shape == (17, 3)
            np.testing.assert_array_equal(x, values.astype(dtype))
    assert stored.stored_columns(listed.column_names, names) == ["embedding"]
    assert stored.stored_columns(columns.column_names, names) == names


@pytest.mark.parametrize("lists", [
    _lists([[1.0, 2.0], [3.0, 4.0, 5.0]]),
    _lists([[1.0, 2.0], [3.0]]),
    _lists([[1.0, 2.0], [3.0, 4.0]], missing=(1,)),
    pa.array([[1.0, 2.0], [3.0, None]], type=pa.list_(pa.float64())),
])
def test_the_reader_refuses_a_list_of_another_width(kx, lists):
    """A row of another width, of no list or of a missing value is refused, read from Arrow or
    from a frame, with the width named."""
    stored = kx("stored_embeddings")
    table = pa.table({"user_id": ["u0", "u1"], "embedding": lists})
    for form in (table, table.to_pandas()):
        with pytest.raises(stored.UnequalWidths, match="^The stored embeddings do not all hold 2 values$"):
            stored.feature_rows(form, ["e0", "e1"])


def test_the_training_rows_are_ordered_by_scope_and_user_across_their_parts(kx, spark, tmp_path):
    """Keys ordered and cut into parts and values moved to their part: the files of the table, read in
    their order, hold the rows in scope and user order, more than one part holds rows, and each
    row carries its own user's values, read from a stored table of several files (a row is
    placed by its file and its index there) and of several row groups."""
    rng = np.random.default_rng(5)
    users = [f"u{i:03d}" for i in rng.permutation(120)]
    rows = [(user, scope, [float(int(user[1:])), float(number)]) for number, (user, scope) in
            enumerate((u, s) for u in users for s in ("web", "app", "NO_SCOPE") if int(u[1:]) % 4 != 3 or s == "web")]
    folder = tmp_path / "embeddings.parquet"
    folder.mkdir()
    frame = pd.DataFrame(rows, columns=["user_id", "scope", "embedding"])
    # Files of unequal rows whose names do not sort as their rows were written.
    for name, (start, stop) in zip(("part-2.parquet", "part-0.parquet", "part-1.parquet"), ((0, 50), (50, 51), (51, None))):
        pq.write_table(pa.Table.from_pandas(frame[start:stop], preserve_index=False), folder / name, row_group_size=16)
    keys = pa.table({"user_id": [u for u, _, _ in rows] + ["u999"], "scope": [s for _, s, _ in rows] + ["web"],
                     "matchable": pa.array([int(u[1:]) % 2 for u, _, _ in rows] + [1], pa.int32())})
    embedding_rows, utils = kx("embedding_rows"), kx("utils")
    path = str(folder)
    _, stored, features = embedding_rows.stored(spark, path)
    chosen = embedding_rows.chosen_keys(path)
    ordered = embedding_rows.ordered_rows(spark, embedding_rows.left_joined(keys, chosen, ["user_id", "scope"]),
                                          stored, 4)
    written = utils.stage_parquet(ordered, str(tmp_path / "temp"), "ordered")
    parts = [pq.read_table(path) for path in utils.data_files(written)]
    table = pa.concat_tables([part for part in parts if part.num_rows])
    found = list(zip(table.column("scope").to_pylist(), table.column("user_id").to_pylist()))
    assert found == sorted(found) and len(found) == len(rows) + 1
    assert sum(1 for part in parts if part.num_rows) > 1
    values = {(s, u): v for u, s, v in rows}
    assert all(v == values.get((s, u)) for s, u, v in zip(*[table.column(c).to_pylist()
                                                           for c in ("scope", "user_id", "embedding")]))
    assert features == ["e0", "e1"]


def test_a_stored_row_of_a_file_the_driver_does_not_see_fails_the_table(kx, spark, tmp_path, monkeypatch):
    """The driver places the stored rows by the files it sees; a row the engine read from
    another file (the driver's storage not the executors') would lose its values to the
    table: the write is refused with a safe error and nothing is published."""
    embedding_rows, utils, error = kx("embedding_rows"), kx("utils"), kx("error")
    folder = tmp_path / "embeddings.parquet"
    folder.mkdir()
    for number in range(2):
        pq.write_table(pa.table({"user_id": [f"u{number}"], "scope": ["s"], "embedding": [[1.0, 2.0]]}),
                       folder / f"part-{number}.parquet")
    seen = utils.data_files(str(folder))[:1]
    monkeypatch.setattr(embedding_rows, "_stored_files", lambda path: seen)
    _, stored, _ = embedding_rows.stored(spark, str(folder))
    keys = embedding_rows.left_joined(pa.table({"user_id": ["u0", "u1"], "scope": ["s", "s"]}),
                                      embedding_rows.chosen_keys(str(folder)), ["user_id", "scope"])
    checks = embedding_rows.width_checks()
    table = embedding_rows.ordered_rows(spark, keys, stored, 1, checks)
    output = tmp_path / "output"
    output.mkdir()
    with pytest.raises(error.MediaDcrError) as refused:
        utils.write_parquet(table, str(tmp_path / "temp"), str(output), "table",
                            staged=lambda: embedding_rows.check_widths(checks, 2))
    assert refused.value.safe_message == embedding_rows.STORED_NOT_SHARED
    assert list(output.iterdir()) == []


@pytest.mark.parametrize("per_user", [False, True])
def test_a_group_of_several_stored_rows_takes_its_least_list(kx, spark, tmp_path, per_user):
    """Per user and scope (v4, v5) or per user of the first scope in text order, a missing scope
    last (AB v7): a group of one row keeps it; of several, the least list wins, the same list
    whatever order the rows were stored in; a group whose lists are all missing, and a key of no
    stored row, get no list."""
    rows = [("u1", "web", [8.0, 8.0]), ("u1", "app", [3.0, 1.0]), ("u1", "app", [2.0, 7.0]),
            ("u2", None, [4.0, 4.0]), ("u2", "web", [5.0, 5.0]),
            ("u3", None, None), ("u3", None, [6.0, 6.0]), ("u4", "web", None), ("u4", "web", None)]
    embedding_rows = kx("embedding_rows")
    if not per_user:
        # The v4 lineage names a missing scope before it groups (`with_scope`).
        rows = [(u, s or "NO_SCOPE", v) for u, s, v in rows]
    found = []
    for turn, stored_order in enumerate((rows, rows[::-1])):
        path = tmp_path / f"embeddings_{turn}.parquet"
        pd.DataFrame(stored_order, columns=["user_id", "scope", "embedding"]).to_parquet(path)
        _, stored, _ = embedding_rows.stored(spark, str(path))
        chosen = embedding_rows.chosen_keys(str(path), per_user=per_user)
        if per_user:
            # The AB lineage's keys are a frame Spark collected, whose texts a session may make large.
            keys = pa.table({"user_id": pa.array(["u1", "u2", "u3", "u4", "u5"], pa.large_string())})
            ordered = embedding_rows.ordered_rows(
                spark, embedding_rows.left_joined(keys, chosen.drop_columns(["scope"]), ["user_id"]), stored, 2,
                order=("user_id",))
            found.append({r["user_id"]: r["embedding"] for r in ordered.collect()})
        else:
            pairs = [("u1", "web"), ("u1", "app"), ("u2", "NO_SCOPE"), ("u2", "web"), ("u3", "NO_SCOPE"),
                     ("u4", "web"), ("u5", "web")]
            keys = pa.table({"user_id": [u for u, _ in pairs], "scope": [s for _, s in pairs]})
            ordered = embedding_rows.ordered_rows(
                spark, embedding_rows.left_joined(keys, chosen, ["user_id", "scope"]), stored, 2)
            assert ordered.columns == ["scope", "user_id", "embedding"]
            found.append({(r["user_id"], r["scope"]): r["embedding"] for r in ordered.collect()})
    if per_user:
        expected = {"u1": [2.0, 7.0], "u2": [5.0, 5.0], "u3": [6.0, 6.0], "u4": None, "u5": None}
    else:
        expected = {("u1", "web"): [8.0, 8.0], ("u1", "app"): [2.0, 7.0], ("u2", "NO_SCOPE"): [4.0, 4.0],
                    ("u2", "web"): [5.0, 5.0], ("u3", "NO_SCOPE"): [6.0, 6.0], ("u4", "web"): None, ("u5", "web"): None}
    assert found == [expected, expected]


def test_the_slots_are_those_sparks_own_hash_partitioning_sends_to_each_part(kx, spark):
    """The hash of a long computed without a job is Spark's `hash` of it (small, negative and
    extreme longs), and each part's slot is the least number Spark's hash partitioning into
    that many partitions sends to that part."""
    from pyspark.sql import functions as F

    embedding_rows = kx("embedding_rows")
    longs = [*range(-300, 300), 2 ** 31 - 1, 2 ** 31, -2 ** 31 - 1, 2 ** 63 - 1, -2 ** 63,
             *np.random.default_rng(3).integers(-2 ** 63, 2 ** 63 - 1, 500, dtype=np.int64).tolist()]
    hashed = spark.createDataFrame([(v,) for v in longs], "v long").select("v", F.hash("v").alias("h")).collect()
    assert [embedding_rows.spark_long_hash(row["v"]) for row in hashed] == [row["h"] for row in hashed]
    for parts in (1, 3, 8, 200):
        found = spark.range(0, 40 * parts).select(F.pmod(F.hash("id"), F.lit(parts)).alias("p"), "id").groupBy("p").agg(
            F.min("id").alias("id")).collect()
        assert embedding_rows.slots(parts) == {row["p"]: row["id"] for row in found}


@pytest.mark.parametrize("part_bytes, shuffle, parts", [(None, 30, 1), ("tenth", 30, 10), ("tenth", 4, 4),
                                                         ("all", 1, 1)])
def test_the_training_table_is_cut_in_parts_by_its_bytes(kx, spark, tmp_path, monkeypatch, part_bytes, shuffle, parts):
    """A small table is one part whatever the cores ask for (each part is a task of every
    scoring of every audience type), a large one a part per PART_BYTES of stored embeddings, at
    most the session's shuffle partitions."""
    embedding_rows, utils = kx("embedding_rows"), kx("utils")
    path = tmp_path / "embeddings.parquet"
    rows = [(f"u{i:04d}", "web", [float(i), 1.0]) for i in range(2000)]
    pd.DataFrame(rows, columns=["user_id", "scope", "embedding"]).to_parquet(path)
    size = utils.path_size(str(path))
    if part_bytes == "tenth":
        monkeypatch.setattr(embedding_rows, "PART_BYTES", size // 10 + (size % 10 > 0))
    elif part_bytes == "all":
        monkeypatch.setattr(embedding_rows, "PART_BYTES", size)
    else:
        assert size < embedding_rows.PART_BYTES
    before = spark.conf.get("spark.sql.shuffle.partitions")
    spark.conf.set("spark.sql.shuffle.partitions", str(shuffle))
    try:
        assert embedding_rows.table_parts(spark, str(path)) == parts
    finally:
        spark.conf.set("spark.sql.shuffle.partitions", before)


def test_a_list_is_digested_as_its_values_in_columns(kx, spark):
    """The digest of a table of lists is the digest of the same values as columns of their own:
    -0.0 and NaN in one form, a missing value marked in its place; moving a missing value to
    another place of the list moves it."""
    privacy = kx("privacy")
    nan = float("nan")
    rows = [("u1", "s", 1.5, -0.0, nan), ("u2", None, None, 2.0, 3.0), ("u3", "x", 0.0, 0.0, None),
            ("u4", "y", 1.0, 2.0, 3.0), ("u5", "y", nan, 1.0, None)]
    columns = spark.createDataFrame(rows, "user_id string, scope string, e0 double, e1 double, e2 double")
    lists = spark.createDataFrame([(u, s, list(v)) for u, s, *v in rows],
                                  "user_id string, scope string, embedding array<double>")
    moved = spark.createDataFrame([("u1", "s", [1.5, -0.0, nan]), ("u2", None, [2.0, None, 3.0]),
                                   ("u3", "x", [0.0, 0.0, None]), ("u4", "y", [1.0, 2.0, 3.0]),
                                   ("u5", "y", [nan, 1.0, None])], "user_id string, scope string, embedding array<double>")
    def digest(frame):
        found = privacy.spark_data_digest(frame)
        return found.total, found.rows

    assert digest(lists) == digest(columns)
    assert digest(moved) != digest(lists)


@pytest.mark.parametrize("form,stored_keys", [("list", True), ("columns", True), ("list", False)])
def test_the_training_tables_read_of_the_stored_rows_takes_their_digest(kx, spark, tmp_path, monkeypatch, form,
                                                                        stored_keys):
    """The one read of the stored values that orders them into the training table observes the
    stored table's digest: the digest of the table as read (every row, those of a user stored
    twice and of no relevant user too), and no read of its own, also where no key has a stored
    row. Observed sums of other rows than the table's footers state (a part of the read run
    twice) are not taken: the table is then digested apart."""
    embedding_rows, utils, privacy = kx("embedding_rows"), kx("utils"), kx("privacy")
    nan = float("nan")
    rows = [("u1", "web", [1.5, -0.0]), ("u1", "web", [0.5, 2.0]), ("u2", None, [nan, 3.0]), ("u3", "app", [0.0, None]),
            ("u9", "web", [4.0, 4.0])]
    path = tmp_path / "embeddings.parquet"
    if form == "list":
        pd.DataFrame(rows, columns=["user_id", "scope", "embedding"]).to_parquet(path)
    else:
        pd.DataFrame([(u, s, *v) for u, s, v in rows], columns=["user_id", "scope", "e0", "e1"]).to_parquet(path)
    named = ([("u1", "web", 1), ("u2", None, 0), ("u3", "app", 1), ("u4", "web", 1)] if stored_keys else
             [("u4", "web", 1), ("u5", None, 0), ("u6", "app", 1), ("u7", "web", 0)])
    keys = pa.table({"user_id": [u for u, _, _ in named], "scope": [s for _, s, _ in named],
                     "matchable": pa.array([m for _, _, m in named], pa.int32())})
    apart = []
    digested_apart = privacy.spark_data_digest
    monkeypatch.setattr(embedding_rows, "spark_data_digest", lambda frame: apart.append(frame) or digested_apart(frame))
    read, stored, _ = embedding_rows.stored(spark, str(path), digested=True)
    expected = digested_apart(read)
    checks = embedding_rows.width_checks(digested=True)
    ordered = embedding_rows.ordered_rows(
        spark, embedding_rows.left_joined(keys, embedding_rows.chosen_keys(str(path)), ["user_id", "scope"]), stored,
        2, checks)
    written = utils.stage_parquet(ordered, str(tmp_path / "temp"), "ordered")
    assert spark.read.parquet(written).count() == 4
    assert embedding_rows.observed_digest(checks, read, str(path)) == expected and expected.rows == len(rows)
    assert apart == []
    monkeypatch.setattr(embedding_rows, "parquet_rows", lambda files: len(rows) - 1)
    assert embedding_rows.observed_digest(checks, read, str(path)) == expected and len(apart) == 1


@pytest.mark.parametrize("lists,width", [([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], 3), ([[1.0, 2.0], [3.0]], None),
                                         ([[1.0, 2.0], None], None)])
def test_the_data_lab_reads_the_width_of_a_list_and_refuses_unequal_ones(kx, spark, lists, width):
    data_lab, error = kx("data_lab"), kx("error")
    frame = spark.createDataFrame([(f"u{i}", "s", v) for i, v in enumerate(lists)],
                                  "user_id string, scope string, embedding array<double>")
    if width is not None:
        assert data_lab.embedding_width(frame) == width
        return
    with pytest.raises(error.MediaDcrError) as refused:
        data_lab.embedding_width(frame)
    assert refused.value.safe_str().startswith("The stored embeddings do not all hold ")


@pytest.mark.parametrize("contains_null", [True, False])
def test_the_fill_reads_missing_values_and_lists_as_zeros_and_keeps_the_list_type(kx, spark, contains_null):
    """Lists that may hold a missing value (tables stored otherwise, a column per value) have it
    and NaN read as 0; lists the package stores hold neither and are taken as they are. A
    missing list is zeros either way, and the filled lists hold no missing value."""
    from pyspark.sql import types as T

    embedding_rows = kx("embedding_rows")
    lists = T.ArrayType(T.DoubleType(), contains_null)
    nan = float("nan")
    given = [("u1", [1.5, None, nan] if contains_null else [1.5, -2.0, 0.0]), ("u2", None)]
    frame = spark.createDataFrame(given, T.StructType([T.StructField("user_id", T.StringType()),
                                                       T.StructField("embedding", lists)]))
    filled = frame.selectExpr("user_id", embedding_rows.filled_values(3, frame.schema["embedding"].dataType))
    assert filled.schema["embedding"].dataType == T.ArrayType(T.DoubleType(), False)
    assert {r["user_id"]: r["embedding"] for r in filled.collect()} == {
        "u1": [1.5, 0.0, 0.0] if contains_null else [1.5, -2.0, 0.0], "u2": [0.0, 0.0, 0.0]}
