"""Spark settings of the package: sized from inputs, memory and processors, and never below
one partition or core nor above the container's memory."""
import os
import shutil
from pathlib import Path

import pytest

from sandbox import ARCHIVES, imported_package

GIB = 1 << 30
MIB = 1 << 20


@pytest.fixture(scope="module", params=["kx_media_dcr_v4.tar.gz", "kx_media_dcr_v5.tar.gz"])
def kx(request, tmp_path_factory):
    with imported_package(ARCHIVES / "media_insights" / request.param, tmp_path_factory.mktemp("pkg")) as package:
        yield package


@pytest.mark.parametrize("memory,cores,input_bytes,want", [
    # memory, cores, largest input -> (partitions, cores, driver memory)
    (8 * GIB, 4, 0, ("8", "4", "%dk" % (7 * GIB // 1024))),
    (64 * GIB, 2, GIB, ("8", "2", "%dk" % (63 * GIB // 1024))),
    # No core and a small container still give one core, and the least driver memory Spark
    # starts with (512 MiB), half the container where that is more.
    (800 * MIB, 0, 0, ("2", "1", "%dk" % (512 * MIB // 1024))),
    (1200 * MIB, -5, 0, ("2", "1", "%dk" % (600 * MIB // 1024))),
    (2 * GIB, 1, 10 * MIB, ("2", "1", "%dk" % (GIB // 1024))),
])
def test_settings_table(kx, tmp_path, memory, cores, input_bytes, want):
    paths = [None, str(tmp_path / "absent.parquet")]
    if input_bytes:
        data = tmp_path / "input.bin"
        with open(data, "wb") as handle:
            handle.truncate(input_bytes)
        paths.append(str(data))
    settings = kx.utils.get_spark_config(paths, memory=memory, cores=cores, temp_dir=str(tmp_path))
    assert [k for k, _ in settings] == ["spark.sql.shuffle.partitions", "spark.default.parallelism",
                                        "spark.sql.files.minPartitionNum", "spark.driver.cores", "spark.driver.memory", "spark.executor.cores",
                                        "spark.executor.memory", "spark.local.dir"]
    values = dict(settings)
    assert values["spark.sql.shuffle.partitions"] == values["spark.default.parallelism"] == \
        values["spark.sql.files.minPartitionNum"]
    # Executors on a cluster get what the driver gets, and the task's scratch folder.
    assert (values["spark.executor.cores"], values["spark.executor.memory"]) == want[1:]
    assert values["spark.local.dir"] == str(tmp_path)
    assert (values["spark.sql.shuffle.partitions"], values["spark.driver.cores"], values["spark.driver.memory"]) == want


def test_working_files_default_to_the_task_scratch_folder(kx, monkeypatch):
    monkeypatch.setenv("PVL_SANDBOX_ROOT", "/sandbox/7")
    assert dict(kx.utils.get_spark_config([]))["spark.local.dir"] == "/sandbox/7/scratch"
    monkeypatch.delenv("PVL_SANDBOX_ROOT")
    assert dict(kx.utils.get_spark_config([]))["spark.local.dir"] == "/scratch"


def test_driver_memory_stays_inside_the_container(kx):
    for limit in [768 * MIB, 800 * MIB + 1, GIB, GIB + 1, 2 * GIB, 2 * GIB + 4095, 3 * GIB + 12345, 256 * GIB]:
        memory = kx.utils.driver_memory(limit)
        assert memory % 4096 == 0 and 512 * MIB <= memory <= limit, limit
    assert kx.utils.driver_memory(16 * GIB) == 15 * GIB


@pytest.mark.parametrize("limit", [3000, MIB, 512 * MIB, 768 * MIB - 1])
def test_a_container_too_small_for_the_driver_memory_spark_needs_is_refused_naming_the_setting(kx, limit):
    """Spark refuses to start with a driver memory under 450 MiB (INVALID_DRIVER_MEMORY, a
    traceback of the engine's): a container that cannot hold the least driver memory beside the
    interpreter is refused before the engine starts, with a safe error naming the setting."""
    with pytest.raises(kx.error.MediaDcrError) as refused:
        kx.utils.get_spark_config([], memory=limit, cores=1)
    message = refused.value.safe_str()
    assert "spark.driver.memory" in message and message.startswith("The computation cannot start")


def test_container_limit_from_cgroup_files(kx, tmp_path):
    unlimited, limited = tmp_path / "max", tmp_path / "limit"
    unlimited.write_text("max\n")
    limited.write_text("%d\n" % GIB)
    physical = kx.utils.container_memory([])
    assert kx.utils.container_memory([str(unlimited)]) == physical
    assert kx.utils.container_memory([str(tmp_path / "none"), str(unlimited), str(limited)]) == min(GIB, physical)


def test_partitions_grow_with_the_input_and_are_capped(kx):
    assert kx.utils.partition_count(0, GIB, 1) == 2
    assert kx.utils.partition_count(10 * GIB, 64 * GIB, 2) == 80
    assert kx.utils.partition_count(1 << 50, 64 * GIB, 2) == 4096


def test_single_csv_file_keeps_the_order_of_every_partition(kx, spark, tmp_path):
    """User lists are streamed a partition at a time: the file holds every row, in the frame's
    order, quoted where a value needs it, exactly as a pandas export would write it."""
    import pandas as pd

    values = [f"u{i:04d}" for i in range(1000)] + ['a,b', 'say "hi"', ""]
    frame = spark.createDataFrame([(v,) for v in values], "user_id string").repartition(7).orderBy("user_id")
    path = tmp_path / "users.csv"
    assert kx.utils.write_df_as_single_file(frame, str(path)) == len(values)
    expected = pd.DataFrame({"user_id": sorted(values)}).to_csv(header=False, index=False, lineterminator="\n")
    assert path.read_text() == expected
    assert kx.utils.write_df_as_single_file(frame.limit(2), str(path), header=True) == 2
    assert path.read_text().splitlines()[0] == "user_id"


def test_parquet_hand_over_checks_what_reached_the_driver(kx, spark, tmp_path, monkeypatch):
    """The driver moves what the executors wrote into the output only once every row Spark
    reported is in the files it sees: files left on an executor's disk (some or all of them)
    fail the write with a safe error instead of publishing a partial or empty dataset. The
    files are renamed into place, or copied where a rename fails (another file system), the
    working files left out either way."""
    import errno

    import pyarrow.parquet as pq

    scratch, output = tmp_path / "scratch", tmp_path / "output"
    output.mkdir()
    target = kx.utils.write_parquet(spark.range(0, 300, numPartitions=3), str(scratch), str(output), "d.parquet")
    assert pq.read_table(target).num_rows == 300 and not list(Path(target).glob("*SUCCESS*"))
    assert not list((scratch / "d.parquet").glob("part-*")) and len(list(Path(target).glob("part-*"))) == 3
    empty = kx.utils.write_parquet(spark.range(0, 0), str(scratch), str(output), "empty.parquet")
    assert pq.read_table(empty).num_rows == 0

    def refused(code):
        def rename(source, target):
            raise OSError(code, os.strerror(code))
        return rename

    with monkeypatch.context() as patched:
        patched.setattr(kx.outputs.os, "rename", refused(errno.EXDEV))
        copied = kx.utils.write_parquet(spark.range(0, 300, numPartitions=3), str(scratch), str(output), "c.parquet")
        patched.setattr(kx.outputs.os, "rename", refused(errno.ENOSPC))
        with pytest.raises(OSError) as full:
            kx.utils.write_parquet(spark.range(0, 300, numPartitions=3), str(scratch), str(output), "f.parquet")
    assert full.value.errno == errno.ENOSPC
    assert sorted(pq.read_table(copied).column("id").to_pylist()) == list(range(300))
    assert sorted(p.name for p in Path(copied).iterdir()) == sorted(p.name for p in (scratch / "c.parquet").glob("part-*"))
    staged = Path(kx.utils.stage_parquet(spark.range(0, 300, numPartitions=3), str(scratch), "s.parquet"))
    parts = sorted(staged.glob("part-*"))
    assert len(parts) == 3
    kx.utils.check_written(str(staged), 300)
    for kept in ([], parts[:1], parts[:2]):
        seen = tmp_path / f"seen_{len(kept)}"
        seen.mkdir()
        (seen / "_SUCCESS").write_bytes(b"")
        for part in kept:
            shutil.copy(part, seen)
        with pytest.raises(kx.error.MediaDcrError) as failure:
            kx.utils.check_written(str(seen), 300)
        assert failure.value.safe_str() == kx.utils.WRITE_NOT_SHARED
    with pytest.raises(kx.error.MediaDcrError):
        kx.utils.check_written(str(staged), 301)
    with pytest.raises(kx.error.MediaDcrError):
        kx.utils.check_written(str(tmp_path / "absent"), 0)


def test_the_drivers_jvm_collects_its_heap_before_the_driver_works_beside_it(kx, spark):
    """`release_jvm_memory` runs a full collection of the session's JVM once its committed heap
    has reached the bound (the collector then hands the free part back to the system), none
    below it, and nothing without a session."""
    jvm = spark.sparkContext._jvm
    committed = jvm.java.lang.Runtime.getRuntime().totalMemory()
    full = [bean for bean in jvm.java.lang.management.ManagementFactory.getGarbageCollectorMXBeans()
            if bean.getName() in ("MarkSweepCompact", "PS MarkSweep", "G1 Old Generation")]
    assert full, "the JVM's collector of its whole heap was not found"

    def collections() -> int:
        return sum(bean.getCollectionCount() for bean in full)

    before = collections()
    kx.utils.release_jvm_memory(spark, least=committed + (1 << 40))
    kx.utils.release_jvm_memory(None)
    assert collections() == before
    kx.utils.release_jvm_memory(spark, least=committed)
    assert collections() == before + 1
    assert kx.utils.RELEASED_HEAP_BYTES == 1 << 30


def test_lists_of_no_missing_element_are_written_as_repeated_values(kx, spark, tmp_path):
    """A frame whose lists hold no missing element is written in Parquet's two-level list form
    (a repeated value, no group per element): read back by Spark and by Arrow as the same
    lists. A list that may hold a missing element, a decimal or a map beside the lists keep the
    standard three-level form. The session's own setting is left as it was."""
    import pyarrow.parquet as pq

    output = tmp_path / "output"
    output.mkdir()
    rows = [(1, [0.5, -0.0, 2.0], [3, 1]), (2, [float("nan"), 1.0, 1e300], []), (3, None, None)]
    frame = spark.createDataFrame(rows, "id int, e array<double>, s array<int>")
    plain = frame.selectExpr("id", "transform(e, x -> coalesce(x, 0D)) AS e", "transform(s, x -> coalesce(x, 0)) AS s")
    cases = {
        "plain": (plain, ["e.array", "s.array"]),
        "missing": (frame, ["e.list.element", "s.list.element"]),
        "decimal": (plain.selectExpr("*", "CAST(id AS DECIMAL(5, 2)) AS d"), ["e.list.element", "s.list.element"]),
        "map": (plain.selectExpr("*", "map(id, id) AS m"), ["e.list.element", "s.list.element"]),
    }
    before = spark.conf.get(kx.utils.LIST_FORM, None)
    for name, (written, paths) in cases.items():
        target = kx.utils.write_parquet(written.coalesce(1), str(tmp_path / "scratch"), str(output), f"{name}.parquet")
        (part,) = Path(target).glob("part-*.parquet")
        schema = pq.ParquetFile(part).schema
        columns = [schema.column(i).path for i in range(len(schema)) if schema.column(i).path.split(".")[0] in "es"]
        assert columns == paths, name
        # Shown as text, so that a NaN read back equals the NaN written.
        expected = str([tuple(row) for row in written.select("id", "e", "s").orderBy("id").collect()])
        assert str([tuple(row) for row in spark.read.parquet(target).select("id", "e", "s").orderBy("id").collect()]) \
            == expected, name
        table = pq.read_table(target).sort_by("id")
        assert str(list(zip(*(table.column(c).to_pylist() for c in ("id", "e", "s"))))) == expected, name
        assert spark.conf.get(kx.utils.LIST_FORM, None) == before, name
    assert not kx.utils.plain_lists(frame.select("id").schema)
