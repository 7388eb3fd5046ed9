"""An archive of the classes a Spark of the tests loads, so that every later Spark starts
from it (the JVM maps the archive instead of reading, parsing and verifying each class
again: a session starts in half the processor time).

Run as a program, it starts a Spark with the JVM option that writes the archive when the
JVM exits, runs the kinds of jobs the tests run (CSV and Parquet, windows, aggregates,
pandas frames both ways, a Python function), stops, and moves the archive to its place only
once the JVM has finished writing it: a JVM given a partly written archive would not start,
one given none or one of another Java or Spark starts as before (`options()` silences its
note about it).
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]


def archive_path() -> Path:
    """Where the archive of this Java and this Spark lives (it holds their own class data)."""
    import pyspark

    return REPO / "build" / f"spark-classes-{pyspark.__version__}.jsa"


def options(archive: Path) -> str:
    """JVM options that map the archive when it is in place, and start as before when not
    (none where its path would need quoting in Spark's option string)."""
    if any(character.isspace() or character in "'\"\\" for character in str(archive)):
        return ""
    return f"-XX:SharedArchiveFile={archive} -Xlog:cds*=off"


def start_writing(archive: Path, base_options: str):
    """Starts writing the archive in the background unless it is in place; returns the
    writer's process or None. Each writer writes a file of its own name and moves it."""
    if archive.exists() or not options(archive):
        return None
    archive.parent.mkdir(parents=True, exist_ok=True)
    partial = archive.with_name(f"{archive.name}.{os.getpid()}.partial")
    environment = dict(os.environ)
    environment["PYSPARK_SUBMIT_ARGS"] = (
        f"--driver-java-options '{base_options} -Xlog:cds*=off -XX:ArchiveClassesAtExit={partial}' pyspark-shell")
    return subprocess.Popen([sys.executable, __file__, str(archive), str(partial)], env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def _write(archive: Path, partial: Path) -> None:
    import pandas as pd
    from pyspark import SparkContext
    from pyspark.sql import SparkSession, Window
    from pyspark.sql import functions as F

    session = (SparkSession.builder.master("local[2]").appName("class-archive")
               .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2").getOrCreate())
    with tempfile.TemporaryDirectory() as folder:
        csv = Path(folder) / "rows.csv"
        csv.write_text('a,1\n"b\nc",2\na,3\n')
        frame = (session.read.option("header", "false").option("multiLine", "true").option("escape", '"')
                 .schema("key STRING, n INT").csv(str(csv)).cache())
        window = Window.partitionBy("key").orderBy("n")
        ranked = frame.withColumn("rank", F.row_number().over(window)).withColumn("count", F.count("*").over(
            Window.partitionBy("key")))
        ranked.filter(F.col("count") > 1).collect()
        ranked.write.parquet(str(Path(folder) / "out.parquet"))
        read = session.read.parquet(str(Path(folder) / "out.parquet"))
        read.groupBy("key").agg(F.sum("n"), F.countDistinct("rank"), F.approx_count_distinct("n")).toPandas()
        pandas = session.createDataFrame(pd.DataFrame({"key": ["x", "y"], "value": [0.5, 1.5]}))
        pandas.join(read, "key", "left").select(F.udf(lambda value: str(value))("value")).collect()
        pandas.toPandas()
    process = SparkContext._gateway.proc
    session.stop()
    # The JVM writes the archive as it exits, which it does when its input closes.
    if process.stdin:
        process.stdin.close()
    process.wait(timeout=300)
    if partial.exists() and partial.stat().st_size > 0:
        os.replace(partial, archive)


if __name__ == "__main__":
    archive, partial = Path(sys.argv[1]), Path(sys.argv[2])
    try:
        _write(archive, partial)
    finally:
        if partial.exists():
            partial.unlink()
