"""A refresh of one of the publisher's datasets at a time, run through the Spark media insights
room's own scripts (compute v5, whose figures are v4's) with every noise draw recorded.

Every draw is keyed by the digests of the publisher's datasets the figure counts. A refresh
that removes users from every dataset at once moves the matching's digest, which keys nearly
every figure, and so hides a figure whose key left another dataset out (the demographics of
the insights' rows, say): a refresh of the demographics alone then reused every age and gender
row's draw, and the change of such a count after a leaver was exact. Here one publisher user
outside every upload changes its rows of one dataset at a time, which changes no count of an
uploaded user: every figure that counts that dataset must draw afresh, and every other figure must draw
as before (which also shows the refresh touched that dataset alone).
"""
import sys
from pathlib import Path

import pytest

from media_rooms import HATS, SHOES, MediaRoom, embeddings

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from noise_draws import recorded_draws  # noqa: E402

# A publisher user outside every upload, with rows in every dataset. A refresh gives one of its
# rows of one dataset other values (a matching id nobody uploaded, another segment or age, other
# embedding values): the user stays in every dataset, so the relevant users, whose digest keys
# every figure over them, stay the same and cannot stand in for the dataset refreshed.
OUTSIDER = "p460"
# {dataset: (the start of the one row changed, the row it becomes)}
CHANGED = {"matching": ("p460,m460", "p460,w460"), "segments": ("p460,news", "p460,music"),
           "demographics": ("p460,", "p460,35-44,f"), "embeddings": ("p460,s1,", "p460,s1,0.5,0.5")}
DATASETS = ("matching", "segments", "demographics", "embeddings")
NODES = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching",
         "compute_relevant_users", "overlap_basic", "compute_overlap_statistics", "compute_insights",
         "prepare_training_data", "score_users", "compute_available_audiences"]
# Per figure, the publisher's datasets it counts and so keys its draw by, in a room with
# embeddings (whose relevant users are those with an embedding, and whose models learn the
# embeddings): the overlap and the exclusion sizes count matched users; the insights count the
# matched relevant users in the segments' and the demographics' groups (the embeddings' values
# count for nothing there: the relevant users' own digest keys them); the training data hold the
# relevant users' embeddings and their matching, so every model figure and offer counts those.
MATCHED = {"matching"}
GROUPED = {"matching", "segments", "demographics"}
TRAINED = {"matching", "embeddings"}
READS = {"overlap": MATCHED, "overlap.advertiser_size": MATCHED, "exclusion_targeting.size": MATCHED}


def reads(figure):
    if figure in READS:
        return READS[figure]
    return GROUPED if figure.startswith("insights.") else TRAINED


def figure_draws(root, refreshed=None):
    """{figure: {(secret, key), ...}}: the draws of every figure the room made, after the
    outsider's rows of the dataset `refreshed` (if any) changed."""
    assert int(OUTSIDER[1:]) not in set(SHOES) | set(HATS)
    room = MediaRoom("v5", root)
    room.files["embeddings"] = embeddings()
    if refreshed is not None:
        start, line = CHANGED[refreshed]
        rows = room.files[refreshed].decode().splitlines()
        assert [row.startswith(start) for row in rows].count(True) == 1
        room.files[refreshed] = "".join((line if row.startswith(start) else row) + "\n" for row in rows).encode()
    with recorded_draws() as draws:
        room.run_all(NODES)
    figures = {}
    for secret, figure, key in draws.draws:
        figures.setdefault(figure, set()).add((secret, key))
    return figures


@pytest.fixture(scope="module")
def before(tmp_path_factory):
    return figure_draws(tmp_path_factory.mktemp("refresh_before"))


@pytest.mark.parametrize("dataset", DATASETS)
def test_a_refresh_of_one_dataset_draws_afresh_what_reads_it(before, dataset, tmp_path):
    """Every figure that counts the refreshed dataset draws afresh; every other draws as before."""
    assert {"overlap", "exclusion_targeting.size", "insights.count", "lookalike.scope_seed",
            "model_quality.test_set_positive_examples_size", "seed_audience_size"} <= set(before), sorted(before)
    after = figure_draws(tmp_path, dataset)
    assert set(after) == set(before)
    kept = sorted(figure for figure in before if dataset in reads(figure) and before[figure] & after[figure])
    moved = sorted(figure for figure in before if dataset not in reads(figure) and before[figure] != after[figure])
    assert not kept, f"drawn with the same draws after a refresh of the {dataset}: {kept}"
    assert not moved, f"drawn afresh though they do not read the {dataset}: {moved}"
