"""A refresh of one of the publisher's datasets at a time, run through the AB media v7 rooms'
own scripts over the committed archive with every noise draw recorded: the overlap, the
insights, a rule-based user list and its size, and the lookalike of that list (relevant users,
training data, scoring and its statistics).

Every draw is keyed by the digests of the publisher's datasets the figure counts. A refresh
that removes users from every dataset at once moves the matching's digest, which keys every
figure, and so hides a figure whose key left another dataset out (the demographics of the
insights' rows, say): a refresh of the demographics alone then reused every age and gender
row's draw, and the change of such a count after a leaver was exact. Here one publisher user
outside every upload changes its rows of one dataset at a time, which changes no count of an
uploaded user: every figure that counts that dataset must draw afresh, and every other figure must draw
as before (which also shows the refresh touched that dataset alone)."""
import json
import sys
from pathlib import Path

import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from ab_modules import ab_archive, stored_name  # noqa: E402
from noise_draws import recorded_draws  # noqa: E402
from sandbox import run_script  # noqa: E402

SCRIPTS = REPO / "assets" / "ab_media"
CONFIG = json.dumps({"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False,
                     "enableRuleBasedAudiences": True})
# The list: the users of "shoes" (0 to 359) with an interest in sports or music, 240 of 360,
# nine noise scales above the least list size (150), so that no draw refuses it.
SPORTY_SHOES = {"target_ref": "sporty", "audiences": [
    {"kind": "advertiser", "id": "shoes", "audience_type": "shoes"},
    {"kind": "rulebased", "id": "sporty", "source_ref": "shoes", "filters": {
        "boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": "interest",
                                          "values": ["sports", "music"]}]}}]}
# A publisher user outside every upload (the fixture's types reach users 0 to 599 of 900), with
# a row in every dataset.
OUTSIDER = "u700"
# A refresh gives one of the outsider's rows of one dataset other values (a matching id nobody
# uploaded, another segment or age): the user stays in every dataset, so the relevant users,
# whose digest keys every figure over them, stay the same and cannot stand in for the dataset.
# {dataset: (the column of the one row changed, its value, the value it becomes)}
CHANGED = {"matching": ("matching_id", "m700", "w700"), "segments": ("segment", "travel", "music"),
           "demographics": ("age", "25-34", "18-24")}
DATASETS = ("matching", "segments", "demographics")
# Per figure, the publisher's datasets it counts: the overlap counts matched users alone; the
# insights, the list (over the relevant users, segments and demographics) and the lookalike
# trained on every dataset count them all.
READS = {"overlap": {"matching"}}


def reads(figure):
    return READS.get(figure, set(DATASETS))


def figure_draws(room, root, refreshed=None):
    """{figure: {(secret, key), ...}}: the draws of every figure of the v7 nodes over the
    fixture room `room`, after the outsider's rows of the dataset `refreshed` (if any) changed."""
    archive, uploads = ab_archive("v7"), {}
    for dataset in ("matching", "audiences", "segments", "demographics"):
        frame = pd.read_parquet(room[dataset])
        if dataset == refreshed:
            column, old, new = CHANGED[dataset]
            changed = (frame["user_id"] == OUTSIDER) & (frame[column] == old)
            assert changed.sum() == 1
            frame.loc[changed, column] = new
        elif dataset != "audiences":
            assert (frame["user_id"] == OUTSIDER).any()
        folder = root / "uploads" / f"ingest_{dataset}"
        folder.mkdir(parents=True)
        frame.to_parquet(folder / stored_name("v7", dataset), index=False)
        uploads[f"ingest_{dataset}"] = folder
    assert not pd.read_parquet(room["audiences"])["matching_id"].isin(["m" + OUTSIDER[1:]]).any()

    def run(name, script, *upstream, **files):
        mounts = {"config.json": CONFIG, **{n: uploads[n] for n in upstream}, **files}
        result = run_script(root / name, SCRIPTS / script, "run.py", archive, mounts)
        assert result.code == 0, f"{name} failed:\n{result.stderr[-2000:]}"
        uploads[name] = result.output

    request = json.dumps(SPORTY_SHOES)
    stored = json.dumps({"version": "v1", "audiences": SPORTY_SHOES["audiences"]})
    with recorded_draws() as draws:
        run("compute_relevant_users", "family_v7/relevant_users.py", "ingest_matching", "ingest_segments")
        run("compute_overlap", "family_v7/overlap.py", "ingest_audiences", "ingest_matching")
        run("compute_insights", "family_v7/insights.py", "compute_overlap", "ingest_matching", "ingest_segments",
            "ingest_demographics", "compute_relevant_users")
        run("create_audience_user_list", "family_v7/user_list.py", "compute_overlap", "ingest_segments",
            "ingest_demographics", "compute_relevant_users", **{"generate_audience.json": request})
        run("estimate_audience_size_for_advertiser", "family_v0/estimate_advertiser.py", "create_audience_user_list",
            **{"generate_audience.json": request, "audiences.json": stored})
        run("prepare_user_data", "family_v7/training_data.py", "compute_relevant_users", "ingest_segments",
            "ingest_demographics", "ingest_matching", "compute_overlap")
        run("score_users", "family_v7/score_users.py", "prepare_user_data", "create_audience_user_list")
        run("get_lookalike_audience_statistics", "family_v0/lookalike_statistics.py", "score_users")
    figures = {}
    for secret, figure, key in draws.draws:
        figures.setdefault(figure, set()).add((secret, key))
    return figures


@pytest.fixture(scope="module")
def before(big_room, spark, tmp_path_factory):
    return figure_draws(big_room, tmp_path_factory.mktemp("ab_refresh_before"))


@pytest.mark.parametrize("dataset", DATASETS)
def test_a_refresh_of_one_dataset_draws_afresh_what_reads_it(big_room, before, dataset, tmp_path):
    """Every figure that counts the refreshed dataset draws afresh; every other draws as before."""
    assert {"overlap", "insights.count", "audience_size", "lookalike.seed_users",
            "lookalike.reach.seed_users_found"} <= set(before), sorted(before)
    after = figure_draws(big_room, tmp_path, dataset)
    assert set(after) == set(before)
    kept = sorted(figure for figure in before if dataset in reads(figure) and before[figure] & after[figure])
    moved = sorted(figure for figure in before if dataset not in reads(figure) and before[figure] != after[figure])
    assert not kept, f"drawn with the same draws after a refresh of the {dataset}: {kept}"
    assert not moved, f"drawn afresh though they do not read the {dataset}: {moved}"
