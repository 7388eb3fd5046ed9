"""Spark settings sized for a node's inputs, Parquet hand-over between nodes, and the seed of samples."""
import contextlib
import csv
import functools
import hashlib
import json
import math
import os
import shutil
import sys
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .outputs import move_dataset
from .privacy import SECRET_MISSING, PublisherData, bind_data, legacy_seed, read_secret, sql_name
from .stored_embeddings import EMBEDDING
from .strict_input import ID_PADDING, PLAIN_NUMBER
from .cores import cpu_count

GIB = 1 << 30
PAGE = 4096
# Bytes of input per shuffle partition, and partitions per core at the least.
BYTES_PER_PARTITION = 128 << 20
PARTITIONS_PER_CORE = 2
MAX_PARTITIONS = 4096
WRITE_NOT_SHARED = ("The files Spark wrote did not all reach the driver: the driver and every executor must "
                    "see the same storage at the task's paths")
_CGROUP_LIMITS = ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")


def _physical_memory() -> int:
    try:
        import psutil

        return int(psutil.virtual_memory().total)
    except Exception:  # psutil missing or unreadable /proc: fall back to sysconf
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def container_memory(limit_files: Sequence[str] = _CGROUP_LIMITS) -> int:
    """The memory limit of the container: the cgroup limit when one is set, never more than
    the machine has."""
    physical = _physical_memory()
    for path in limit_files:
        try:
            with open(path) as limit_file:
                text = limit_file.read().strip()
        except OSError:
            continue
        if text.isdigit() and 0 < int(text) < physical:
            return int(text)
    return physical


# The least driver memory Spark starts with (it refuses a heap under 450 MiB), with room for
# the JVM's own accounting, and the least container that holds it beside the interpreter.
MIN_DRIVER_MEMORY = 512 << 20
MIN_CONTAINER_MEMORY = MIN_DRIVER_MEMORY * 3 // 2


def driver_memory(limit: int) -> int:
    """The limit less 1 GiB for the interpreter and the JVM's own needs, rounded down to a
    page. A container of 2 GiB or less keeps half of it instead, so the setting never asks
    for more than there is, nor for nothing; never less than MIN_DRIVER_MEMORY, which Spark
    needs to start: a container too small to hold it beside the interpreter
    (MIN_CONTAINER_MEMORY) is refused with a safe error naming the setting, before the engine
    would fail to start."""
    if limit < MIN_CONTAINER_MEMORY:
        raise MediaDcrError.from_safe(
            f"The computation cannot start: its container holds {limit} bytes of memory, and Spark's driver "
            f"memory (spark.driver.memory) needs at least {MIN_DRIVER_MEMORY} bytes of a container of "
            f"{MIN_CONTAINER_MEMORY}")
    wanted = limit - GIB if limit > 2 * GIB else limit // 2
    return max(MIN_DRIVER_MEMORY, wanted // PAGE * PAGE)


def path_size(path: str) -> int:
    """Bytes of a file, or of every file below a directory (a Parquet dataset); 0 when absent."""
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                continue
    return total


def partition_count(largest_input: int, memory: int, cores: int) -> int:
    """Enough partitions that each holds about BYTES_PER_PARTITION and fits a core's share of
    the memory; at least PARTITIONS_PER_CORE per core, at most MAX_PARTITIONS."""
    share = max(PAGE, memory // max(1, cores) // 4)
    by_size = math.ceil(largest_input / min(BYTES_PER_PARTITION, share)) if largest_input > 0 else 1
    return int(min(MAX_PARTITIONS, max(cores * PARTITIONS_PER_CORE, by_size, 1)))


def get_spark_config(paths: Sequence[Optional[str]], memory: Optional[int] = None,
                     cores: Optional[int] = None, temp_dir: Optional[str] = None) -> List[Tuple[str, str]]:
    """(setting, value) pairs for a Spark session over the given inputs. Executors get the
    driver's memory and cores and the task's scratch folder for their working files, so a
    session on a cluster stays inside the task's limits as a local one does (a standalone
    worker places them in its own local folders instead, which its deployment points there)."""
    memory = container_memory() if memory is None else max(PAGE, int(memory))
    cores = cpu_count() if cores is None else max(1, int(cores))
    largest = max([path_size(p) for p in paths if p] or [0])
    partitions = str(partition_count(largest, memory, cores))
    # Spark reads a bare number as MiB; the value is a whole number of KiB.
    heap = "%dk" % (driver_memory(memory) // 1024)
    return [
        ("spark.sql.shuffle.partitions", partitions),
        ("spark.default.parallelism", partitions),
        # The reads of files are cut into as many parts as the other work, so the largest read's
        # parts fill the cores in even waves. A fresh session does so by default (it cuts them for
        # `spark.default.parallelism`), but that setting is fixed when a session starts, where
        # this one reaches a session that is running too (one shared by scripts run in turn).
        ("spark.sql.files.minPartitionNum", partitions),
        ("spark.driver.cores", str(cores)),
        ("spark.driver.memory", heap),
        ("spark.executor.cores", str(cores)),
        ("spark.executor.memory", heap),
        ("spark.local.dir", temp_dir or scratch_dir()),
    ]


# The committed heap of the driver's JVM from which `release_jvm_memory` collects it: below, what
# it could give back is small beside what the driver's own work then holds, and a full
# collection costs up to half a second.
RELEASED_HEAP_BYTES = GIB


def release_jvm_memory(session, least: int = RELEASED_HEAP_BYTES) -> None:
    """Has the session's JVM (the driver's) collect its garbage in full when its heap has grown
    to `least` bytes, so that it hands the free part back to the system before the driver's
    Python does large work of its own beside it (models learning, a table spread into columns).
    The JVM keeps the heap its jobs grew, up to the driver memory, for as long as it lives: at
    10^6 users of 1,024 values 4 GB of it stayed committed, and empty, while the models learned.
    Between jobs the collection takes a fraction of a second, and it changes nothing but the
    JVM's memory."""
    if session is None:
        return
    try:
        jvm = session.sparkContext._jvm
        if jvm.java.lang.Runtime.getRuntime().totalMemory() >= least:
            jvm.java.lang.System.gc()
    except Exception:  # no JVM of its own to reach (a remote session): nothing held here to give back
        pass


def scratch_dir() -> str:
    """The task's scratch folder ("/scratch"; test sandboxes map it below PVL_SANDBOX_ROOT)."""
    return os.environ.get("PVL_SANDBOX_ROOT", "") + "/scratch"


def write_parquet(frame, temp_dir: str, output_dir: str, name: str, dictionary: bool = True,
                  staged: Optional[Callable[[], None]] = None) -> str:
    """Writes a data frame as the Parquet directory `name` under temp_dir and moves it into
    output_dir (`outputs.move_dataset`), so no working files ever land in the output: neither
    Spark's checksums nor its empty success marker, which no reader of the directory needs. The
    executors write the files and the driver moves them: before that, it checks that every
    row Spark wrote is in the files it sees, so a cluster whose executors do not share the
    driver's disk fails instead of publishing an empty or partial dataset. Without `dictionary` the columns
    are written plainly, not dictionary-encoded: for the doubles of an embedding, whose values
    rarely repeat, the encoder fills a dictionary per column and then drops it, the largest
    cost of writing a wide table; the values read back are the same. `staged`, if given, is
    called once the files are staged, before anything reaches output_dir: a check of what the
    write observed, which refuses the dataset by raising."""
    path = stage_parquet(frame, temp_dir, name, dictionary)
    if staged is not None:
        staged()
    return publish_staged(path, output_dir, name)


def publish_staged(path: str, output_dir: str, name: str) -> str:
    """Moves the dataset `stage_parquet` staged at `path` into output_dir as `name` (see
    `write_parquet`); the path moved to."""
    target = os.path.join(output_dir, name)
    if os.path.exists(target):
        shutil.rmtree(target)
    move_dataset(path, target)
    return target


def stage_parquet(frame, temp_dir: str, name: str, dictionary: bool = True) -> str:
    """`write_parquet`'s write of the frame under temp_dir, its rows checked; the staged path."""
    from pyspark.sql import Observation
    from pyspark.sql import functions as F

    staged = os.path.join(temp_dir, name)
    written = Observation()
    writer = frame.observe(written, F.count(F.lit(1)).alias("rows")).write.mode("overwrite")
    if not dictionary:
        writer = writer.option("parquet.enable.dictionary", "false")
    with _plain_list_form(frame.sparkSession, frame.schema):
        writer.parquet(staged)
    check_written(staged, int(written.get["rows"]))
    return staged


LIST_FORM = "spark.sql.parquet.writeLegacyFormat"


def plain_lists(schema) -> bool:
    """Whether every list of `schema` (a Spark schema) holds no missing element and the schema
    holds a list but no decimal or map: such lists are written in Parquet's two-level form, a
    repeated value with no group per element, which readers read as the same lists and which
    takes the writer a third less of its time over the values of a wide embedding."""
    from pyspark.sql.types import ArrayType, DecimalType, MapType, StructType

    found = []

    def plain(kind) -> bool:
        if isinstance(kind, (DecimalType, MapType)):
            return False
        if isinstance(kind, StructType):
            return all(plain(field.dataType) for field in kind.fields)
        if isinstance(kind, ArrayType):
            found.append(kind)
            return not kind.containsNull and plain(kind.elementType)
        return True

    return plain(schema) and bool(found)


@contextlib.contextmanager
def _plain_list_form(ss: SparkSession, schema):
    """The Parquet writes planned within the block write the lists of `schema` in the
    two-level form where `plain_lists` allows it; the session's setting is restored after."""
    if not plain_lists(schema):
        yield
        return
    before = ss.conf.get(LIST_FORM, None)
    ss.conf.set(LIST_FORM, "true")
    try:
        yield
    finally:
        if before is None:
            ss.conf.unset(LIST_FORM)
        else:
            ss.conf.set(LIST_FORM, before)


# The share of the container's memory the driver may hold while it writes files side by side
# (`parallel_files`): the row groups of the embeddings Arrow read (`ingest.plain_embeddings`).
SPREAD_MEMORY_SHARE = 0.125


def parallel_files(held: int, count: Optional[int] = None) -> int:
    """How many files (of `count`, when known) the driver writes at once, each holding `held`
    bytes while it is written: one a core at most, within SPREAD_MEMORY_SHARE of the
    container's memory; at least one."""
    most = int(container_memory() * SPREAD_MEMORY_SHARE) // max(1, held)
    return max(1, min(cpu_count(), most, cpu_count() if count is None else count))


def data_files(path: str) -> List[str]:
    """The data files of a Parquet directory Spark wrote, in name order (the dataset's order)."""
    return sorted(entry.path for entry in os.scandir(path) if entry.is_file() and
                  not entry.name.startswith((".", "_"))) if os.path.isdir(path) else []


def parquet_rows(files: Sequence[str]) -> int:
    """The rows the footers of the Parquet files state."""
    import pyarrow.parquet as pq

    return sum(pq.ParquetFile(file).metadata.num_rows for file in files)


def check_written(path: str, rows: int) -> None:
    """Fails unless the Parquet directory `path`, as this process sees it, holds data files
    (Spark writes one even for no rows) whose rows add up to `rows`, the count Spark reported
    for the write. The log gets the counts, the participant a safe text."""
    files = data_files(path)
    arrived = parquet_rows(files)
    if files and arrived == rows:
        return
    print("Spark wrote %d rows; %d rows in %d files reached the driver" % (rows, arrived, len(files)),
          file=sys.stderr)
    raise MediaDcrError.from_safe(WRITE_NOT_SHARED)


def write_df_as_single_file(frame, path: str, header: bool = False) -> int:
    """Writes a data frame as one CSV file, in its order, fetching one partition at a time so
    the driver never holds a whole user list; returns the rows written. A write that fails
    leaves no part of the list behind."""
    count = 0
    try:
        with open(path, "w", newline="") as target:
            writer = csv.writer(target, lineterminator="\n")
            if header:
                writer.writerow(frame.columns)
            for row in frame.toLocalIterator():
                writer.writerow(row)
                count += 1
    except BaseException:
        if os.path.exists(path):
            os.remove(path)
        raise
    return count


def generate_seed(data: Optional[PublisherData] = None) -> int:
    """The first four bytes of the computation's secret (RESULT_HASH_HASH), read little endian,
    bound to the publisher's data `data` that the seeded draws read (`privacy.bind_data`), so a
    refresh of them seeds afresh. The secret is parsed by the one rule of `privacy.read_secret`;
    without a well-formed one the computation fails with `SECRET_MISSING` rather than draw noise
    that anyone could replay from a fixed seed."""
    return legacy_seed(bind_data(read_secret(SECRET_MISSING), data))


# A character that is no padding of an id (`strict_input.ID_PADDING`), as the engine's pattern.
_NOT_PADDING = "[^ \\t\\n\\r\\f\\x0B]"


def _number(text):
    """The number in the text column or lambda variable `text`, or null where it holds none: a
    missing value, a text that is not a number in the plain decimal form every lineage reads
    (`strict_input.PLAIN_NUMBER`: Spark's own cast reads "1d", "1f" and "0x1p3" too), or one
    that reads as NaN or infinity, which no model can learn from. A plain cast fails the whole
    ingestion on such a text where Spark checks casts (ANSI mode); try_cast gives null in every
    mode."""
    value = F.when(text.rlike(PLAIN_NUMBER), text.try_cast("double"))
    return F.when(F.isnan(value) | (F.abs(value) == F.lit(float("inf"))), F.lit(None)).otherwise(value)


def _missing(text):
    """Whether the value in `text` is missing: null (an empty field) or padding only
    (`strict_input.blank_value`)."""
    return text.isNull() | (F.btrim(text, F.lit(ID_PADDING)) == F.lit(""))


def present_id(column: str):
    """Whether the row's id in `column` is there: an empty id (null, a quoted empty text, which
    Spark's CSV reader keeps as "", or padding alone) never matches, so such a row is left out."""
    return F.col(column).isNotNull() & F.col(column).rlike(_NOT_PADDING)


def columns_array(names: Sequence[str]):
    """The columns `names` (of one type) as one array column, written as one expression: a plan
    that names thousands of columns one Column object at a time spends minutes in the driver
    before a row is read."""
    return F.expr("array(" + ", ".join(sql_name(name) for name in names) + ")")


def zero_filled(frame: DataFrame, names: Sequence[str]) -> List[str]:
    """Expressions (for `selectExpr`) of the numeric columns `names` of `frame` with a missing
    value, and a NaN of a floating-point column, read as 0, each under its own name: what
    `fillna(0)` gives, written as text so that thousands of columns cost one call."""
    types = dict(frame.dtypes)

    def filled(name: str) -> str:
        quoted, kind = sql_name(name), types[name]
        value = f"nanvl({quoted}, NULL)" if kind in ("double", "float") else quoted
        return f"coalesce({value}, CAST(0 AS {kind})) AS {quoted}"

    return [filled(name) for name in names]


def grouped_counts_by_key(frame: DataFrame, keys: Sequence[Sequence[str]],
                          counted: str = "user_id") -> Dict[Tuple[str, ...], Dict[tuple, int]]:
    """For each key of `keys` (a tuple of text columns; the empty key is the whole frame), the
    values of each of its groups -> the number of the group's distinct `counted` values, the
    groups in value order (a missing value first). A missing member names nobody. Every key is
    counted in the same aggregation: each row is taken once per key, the key's values in shared
    columns beside the key's place in `keys`, so the frame is read and shuffled once, not once
    per key (each Spark job costs a fixed fraction of a second, whatever its size)."""
    keys = [tuple(key) for key in keys]
    slots = [f"_key{i}" for i in range(max([len(key) for key in keys] + [0]))]
    parts = []
    for place, key in enumerate(keys):
        values = [F.col(column).cast("string") for column in key]
        values += [F.lit(None).cast("string")] * (len(slots) - len(key))
        parts.append(frame.select(F.lit(place).alias("_place"), *[v.alias(s) for v, s in zip(values, slots)],
                                  F.col(counted).alias("_member")))
    members = functools.reduce(DataFrame.unionAll, parts).where(F.col("_member").isNotNull()).distinct()
    rows = members.groupBy("_place", *slots).agg(F.count(F.lit(1)).alias("_members")).collect()
    counts: List[Dict[tuple, int]] = [{} for _ in keys]
    for row in rows:
        key = keys[row["_place"]]
        counts[row["_place"]][tuple(row[slot] for slot in slots[:len(key)])] = int(row["_members"])
    return {key: dict(sorted(groups.items(), key=lambda item: tuple("" if v is None else v for v in item[0])))
            for key, groups in zip(keys, counts)}


def embedding_value_counts(texts, numbers) -> list:
    """Aggregates of the rows stored ("num_ingested_rows"), of the rows left out for an empty
    user id ("rows_with_empty_id"), and of the embedding values of the stored rows stored as
    0.0 because none could be read: missing ones ("num_missing_values", an empty field or padding
    only) and unreadable ones ("num_unreadable_values", a text that is no number in the plain
    decimal form, NaN or an infinity), over `texts`, a row's values as one array (`columns_array`),
    and `numbers`, those values as read (`_number`, null where none is), so the expressions stay
    the same size whatever the number of values. Observed while the embeddings are written,
    counting costs no second pass over the upload."""
    kept = present_id("user_id")
    missing = F.size(F.filter(texts, _missing))
    unreadable = F.size(F.filter(numbers, lambda number: number.isNull())) - missing
    return [F.count_if(kept).alias("num_ingested_rows"), F.count_if(~kept).alias("rows_with_empty_id"),
            F.sum(F.when(kept, missing)).alias("num_missing_values"),
            F.sum(F.when(kept, unreadable)).alias("num_unreadable_values")]


EMBEDDING_COUNTS = ("num_ingested_rows", "num_missing_values", "num_unreadable_values", "rows_with_empty_id")


def write_embeddings(raw, names, temp_dir: str, output_dir: str, dataset: str) -> dict:
    """Writes the embeddings of `raw` (user_id, scope and the text columns `names`) as the
    Parquet dataset `dataset` of output_dir, and "report.json" beside it. A row of an empty user
    id is left out. A value that cannot be read (no number, NaN, infinite) is read as missing
    and stored as 0.0 like a missing one; both are counted while the embeddings are written.
    The values are read as one array (one expression whatever the width) and stored as one list
    (`stored_embeddings.EMBEDDING`). Returns the report."""
    from pyspark.sql import Observation

    counts = Observation("embedding_values")
    # Each text is read once, into an array of its own, which the counts and the stored values
    # share: the check of the pattern is the reading's largest cost.
    read = raw.select("user_id", "scope", columns_array(names).alias("_texts"))
    read = read.select("user_id", "scope", "_texts", F.transform("_texts", _number).alias("_numbers"))
    frame = read.observe(counts, *embedding_value_counts(F.col("_texts"), F.col("_numbers")))
    frame = frame.where(present_id("user_id"))
    frame = frame.select("user_id", "scope", F.transform("_numbers", lambda number: F.coalesce(
        number, F.lit(0.0))).alias(EMBEDDING))
    write_parquet(frame, temp_dir, output_dir, dataset, dictionary=False)
    observed = counts.get
    report = {"embeddings": {key: int(observed.get(key) or 0) for key in EMBEDDING_COUNTS}}
    with open(os.path.join(output_dir, "report.json"), "w") as report_file:
        json.dump(report, report_file)
    return report


# The insights of the Spark rooms: the publisher's users with their groups, an id per
# aggregation and the CSV file of one aggregation.
MISSING = "N/A"


def aggregation_id(audience_type: str, columns: Sequence[str]) -> str:
    """A stable 64-digit id that tells the aggregations of one output apart."""
    return hashlib.sha256(json.dumps([audience_type, list(columns)]).encode()).hexdigest()


def _text_or_missing(column: str):
    return F.coalesce(F.col(column).cast("string"), F.lit(MISSING))


def publisher_base(ss: SparkSession, relevant_users_path: str, segments_path: str,
                   demographics_path: Optional[str]) -> DataFrame:
    """(user_id, interest, age, gender) of every relevant user; missing values are N/A."""
    users = ss.read.parquet(relevant_users_path).select("user_id").distinct()
    segments = ss.read.parquet(segments_path).select("user_id", F.col("segment").alias("interest"))
    base = users.join(segments, "user_id", "left").withColumn("interest", _text_or_missing("interest"))
    if demographics_path is None:
        return base.withColumn("age", F.lit(MISSING)).withColumn("gender", F.lit(MISSING))
    demographics = ss.read.parquet(demographics_path).select("user_id", "age", "gender")
    base = base.join(demographics, "user_id", "left")
    return base.withColumn("age", _text_or_missing("age")).withColumn("gender", _text_or_missing("gender"))


def write_group_csv(output_dir: str, audience_type: str, columns: Sequence[str], names: List[str], rows: List[list]) -> None:
    name = (audience_type.replace(" ", "-") + "_" + "-".join(columns) + ".csv").replace("/", "-")
    with open(os.path.join(output_dir, name), "w", newline="") as target:
        writer = csv.writer(target, lineterminator="\n")
        writer.writerow(names)
        writer.writerows(rows)
