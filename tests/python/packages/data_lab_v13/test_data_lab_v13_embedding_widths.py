"""The data-lab package revisions v13 and v15 ship the Spark ingestion of AB media v7: embeddings
of the maximum width (`strict_input.MAX_EMBEDDING_VALUES`) are stored and counted, one value
more is refused before any Spark work with nothing written."""
import json

import pandas as pd
import pytest

from embedding_widths import embeddings_table, ingest, spark_jobs
from published_keys import check_registered

# Plans as wide as the widest table, compiled as a deployment compiles them.
pytestmark = pytest.mark.usefixtures("spark_codegen")

MAXIMUM = 4096


@pytest.mark.parametrize("lineage", ["dl_v13", "dl_v15"])
def test_the_data_lab_revisions_store_the_maximum_width_and_refuse_one_more(spark, tmp_path, lineage):
    result = ingest(tmp_path / "wide", lineage, embeddings_table(MAXIMUM))
    assert result.code == 0, result.stderr[-3000:]
    assert sorted(pd.read_parquet(result.output / "embeddings.parquet")["user_id"]) == ["u1", "u2"]
    assert json.loads((result.output / "report.json").read_text())["embeddings"]["rows_with_empty_id"] == 2
    # Its missing and unreadable values counted under keys the registry holds for data labs.
    assert {"num_missing_values", "num_unreadable_values"} <= check_registered("data_lab", [result.output])
    jobs = spark_jobs(spark)
    refused = ingest(tmp_path / "too_wide", lineage, embeddings_table(MAXIMUM + 1))
    assert (refused.code, refused.safe_error) == (
        1, "The embeddings table holds 4097 embedding values a user; at most 4096 are supported")
    assert not list(refused.output.iterdir()) and spark_jobs(spark) == jobs
