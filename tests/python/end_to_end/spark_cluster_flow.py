"""The Spark flow that test_spark_cluster runs twice: in the test process on its local session,
and as the main program of a process of its own whose Spark helper takes the master of a
standalone cluster from SPARK_CONF_DIR.

A media insights v5 room (the Spark package) is compiled and published by the module, fed the
planted datasets and asked for its ingestion report, overlap statistics, insights and
available audiences, which run every ingestion node, the overlap, the insights, the training
data and the scoring in the enclave runner. With --ab, an
AB media v7 room publishes its overlap instead, in a process and so a Spark driver and
application of its own: a second session of one process would inherit the settings of the
first from its JVM.

    python3 spark_cluster_flow.py [--ab] WORK_DIR RESULT_JSON [ISOLATED_DIR]

writes {"figures": ..., "seconds": ..., "session": its master, executor settings and
application id} and, given a folder the cluster's executors cannot see, "lost_write": what the
package's Parquet hand-over did when its files landed there.
"""
import json
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if __name__ == "__main__":  # the test process has these folders on its path already
    sys.path[:0] = [str(HERE), str(HERE.parent / "support"), str(HERE.parent / "packages" / "spark")]

from flows import MediaRoomFlow  # noqa: E402
from test_media_insights_flows import create_document  # noqa: E402

PACKAGE = HERE.parents[2] / "assets" / "archives" / "media_insights" / "kx_media_dcr_v5.tar.gz"


def run_flow(work_dir: Path) -> dict:
    """The room's published figures, and the seconds the flow took."""
    start = time.monotonic()
    flow = MediaRoomFlow("media_insights", create_document("v5"), work_dir, "v5")
    flow.publish_media_datasets()
    figures = {
        "report": flow.gateway.compute("ingestAudiencesReport").json("report.json"),
        "overlap": flow.gateway.compute("computeOverlapStatistics").json("overlap.json"),
        "insights": flow.gateway.compute("computeInsights").json("segments.json"),
        # The offers come from the scoring node: models trained in the driver, users scored
        # by the executors.
        "available": flow.gateway.compute("computeAvailableAudiences").json("available_audiences.json"),
    }
    return {"figures": figures, "seconds": round(time.monotonic() - start, 1)}


def run_ab_flow(work_dir: Path) -> dict:
    """An AB media v7 room's published overlap, and the seconds the flow took: every ingestion
    of the advertiser's and the publisher's matching data and the overlap run in Spark."""
    from ab_flows import Room

    start = time.monotonic()
    room = Room(7, work_dir)
    figures = {"overlap": room.call("computeOverlapStatistics").json("overlap_statistics.json")}
    return {"figures": figures, "seconds": round(time.monotonic() - start, 1)}


SESSION_SETTINGS = ("spark.master", "spark.executor.memory", "spark.executor.cores")


def session_settings() -> dict:
    """The running session's master, executor settings and application id."""
    from pyspark.sql import SparkSession

    session = SparkSession.getActiveSession()
    settings = {key: session.conf.get(key, None) for key in SESSION_SETTINGS}
    return dict(settings, application=session.sparkContext.applicationId)


def lost_write(work_dir: Path, isolated: Path) -> dict:
    """Hands a small frame over through the package's Parquet writer with its scratch folder
    where the executors write files the driver never sees."""
    from pyspark.sql import SparkSession
    from sandbox import imported_package

    spark = SparkSession.getActiveSession()
    frame = spark.range(0, 1000, numPartitions=4).withColumnRenamed("id", "user_id")
    output = work_dir / "lost_output"
    output.mkdir()
    with imported_package(PACKAGE, work_dir / "package") as kx:
        try:
            kx.utils.write_parquet(frame, str(isolated), str(output), "users.parquet")
            error = None
        except kx.error.MediaDcrError as failure:
            error = failure.safe_str()
    published = sorted(p.name for p in (output / "users.parquet").glob("*")) if (output / "users.parquet").exists() else []
    return {"error": error, "published_files": published}


def main(arguments) -> None:
    ab = arguments[:1] == ["--ab"]
    arguments = arguments[1:] if ab else arguments
    work_dir, result_path = Path(arguments[0]), Path(arguments[1])
    result = run_ab_flow(work_dir / "ab_flow") if ab else run_flow(work_dir / "flow")
    result["session"] = session_settings()
    if len(arguments) > 2:
        result["lost_write"] = lost_write(work_dir, Path(arguments[2]))
    result_path.write_text(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1:])
