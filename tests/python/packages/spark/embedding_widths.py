"""Embeddings tables of a given width run through a Spark lineage's own ingestion script over its
packed archive: the lineages that ship the Spark ingestion (media insights v4 and v5, AB media
v7 and the data labs v13 and v15 built on it), the table of a few users, and the count of Spark
jobs a node started."""
import json
from pathlib import Path

from sandbox import ARCHIVES, REPO, NodeResult, run_script

MEDIA_SCRIPT = (REPO / "assets" / "media_insights" / "ingest_embeddings_v4.py", "ingest.py")
AB_SCRIPT = (REPO / "assets" / "ab_media" / "family_v7" / "ingest_embeddings.py", "run.py")
# lineage -> (script, its mount name, archive)
LINEAGES = {
    "v4": (*MEDIA_SCRIPT, ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz"),
    "v5": (*MEDIA_SCRIPT, ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"),
    "ab_v7": (*AB_SCRIPT, ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz"),
    "dl_v13": (*AB_SCRIPT, ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz"),
    "dl_v15": (*AB_SCRIPT, ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz"),
}
MEDIA_CONFIG = ('{"modelEvaluation":{"preScopeMerge":[],"postScopeMerge":[]},"enableDebugMode":false,'
                '"enableRetargeting":true,"enableInsights":true,"enableLookalike":true,'
                '"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":true}')
AB_CONFIG = {"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False, "enableRuleBasedAudiences": True}


def embeddings_table(width: int) -> bytes:
    """Four rows of `width` values: u1 and u2 whole (u2's last value unreadable, its first
    missing), a row of no user id and one of a quoted empty user id, which are left out."""
    def row(user: str, values) -> str:
        return ",".join([user, "all", *values]) + "\n"

    ones = [f"{(i % 10) / 10}" for i in range(width)]
    second = [""] + ones[1:-1] + ["x"] if width > 1 else ["x"]
    return (row("u1", ones) + row("u2", second) + row("", ones) + row('""', ones)).encode()


def spark_jobs(spark) -> int:
    """The Spark jobs the session has run or started so far."""
    return len(spark.sparkContext.statusTracker().getJobIdsForGroup(None))


def ingest(root: Path, lineage: str, table: bytes) -> NodeResult:
    script, mount, archive = LINEAGES[lineage]
    config = {"lm_dcr_config.json": MEDIA_CONFIG} if mount == "ingest.py" else {"config.json": json.dumps(AB_CONFIG)}
    return run_script(root, script, mount, archive, {**config, "embeddings": table})
