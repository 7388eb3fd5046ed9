"""A forged safe-error line through the rooms' own nodes: a Parquet upload whose id column is a
timestamp with the time zone "UTC\\nSafe error: forged line..." (10^6 characters), or with two
columns of such names alike in any case, reaches every node that reads a participant's Parquet
table (the readers of `test_hostile_parquet`, and the data-lab statistics of v15): each node
prints one safe error, one line under the bound, and the forged line nowhere."""
import json
from pathlib import Path

import pytest

from sandbox import ARCHIVES, REPO, run_script  # noqa: I100 (puts the shared support on the path)
from forged_lines import FORGED_PARQUET, assert_one_safe_line, write_forged_parquet
from test_hostile_parquet import MATCHING, READERS


def _statistics_v15(tmp_path: Path, hostile: Path):
    root = tmp_path / "node"
    config = {"dataset_users": {"path": f"{root}/input/matching/dataset.parquet"}, "dataset_segments": None,
              "dataset_demographics": None, "dataset_embeddings": None}
    return run_script(root, REPO / "assets" / "data_lab" / "publisher_data_statistics_v13.py",
                      "publisher_data_statistics.py", ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz",
                      {"matching": hostile.parent, "datalab_config.json": json.dumps(config),
                       "kx_media_dcr_api.tar.gz": ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"})


NODES = {**{name: (run, table, columns) for name, (run, table, columns, _) in READERS.items()},
         "data_lab_statistics_v15": (_statistics_v15, "matching", MATCHING)}


@pytest.mark.parametrize("case", FORGED_PARQUET)
@pytest.mark.parametrize("node", sorted(NODES))
def test_a_forged_line_in_an_upload_gives_one_bounded_safe_error(spark, tmp_path, node, case):
    run, table, columns = NODES[node]
    hostile = write_forged_parquet(case, tmp_path / "upload" / "dataset.parquet", columns)
    result = run(tmp_path / "run", hostile)
    assert result.code == 1
    message = assert_one_safe_line(result.stderr)
    assert message.startswith(f"The {table} dataset has "), message[:300]
    assert not list(result.output.iterdir())
