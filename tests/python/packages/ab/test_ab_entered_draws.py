"""The draws one person enters in AB media v7 and the data labs v13 and v15 (which inherit its
insights and lookalike statistics), through each one's committed archive, against what the
registry of published figures enters: the insights grid of one type where every group holds the
member, and the lookalike statistics of one seed list with and without one seed user (the draws
the user moves, per figure). The held-out counts of the evaluation are checked alike in
test_ab_held_out_others."""
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "spark"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))

from ab_modules import INHERITING_ARCHIVES, ROOM_KIND_OF, record_request  # noqa: E402
from entered_draws import assert_entered, assert_moved  # noqa: E402
from noise_draws import DrawLog  # noqa: E402
from sandbox import imported_package  # noqa: E402

ARCHIVES_OF, ROOM_KINDS = INHERITING_ARCHIVES, ROOM_KIND_OF
SECRET = "e17e4ed0" * 8
MODULES = ("privacy", "overlap", "insights", "lookalike_audience_statistics")


@pytest.fixture(scope="module", params=list(ARCHIVES_OF))
def package(request, tmp_path_factory):
    """(the room kind, {module: the archive's module})."""
    with imported_package(ARCHIVES_OF[request.param], tmp_path_factory.mktemp(request.param)):
        yield ROOM_KINDS[request.param], {name: sys.modules[f"kx_media_dcr.{name}"] for name in MODULES}


def user(i: int) -> str:
    return f"u{i:04d}"


def test_the_insights_of_one_type_take_the_draws_the_registry_enters(package, spark, tmp_path, monkeypatch):
    """The insights of one type whose every publisher user holds one segment, one age and one
    gender, so that every group of the grid holds the member: each of the six aggregations'
    publisher group and each one's group of the type are drawn once, as many draws as the
    registry enters of one person, none more; the type's size is the overlap's draw read back,
    no draw of the insights."""
    room, modules = package
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    users = [user(i) for i in range(400)]
    frames = {"matching": pd.DataFrame({"user_id": users, "matching_id": [f"m{i:04d}" for i in range(400)]}),
              "audiences": pd.DataFrame({"matching_id": [f"m{i:04d}" for i in range(300)], "audience_type": "one"}),
              "segments": pd.DataFrame({"user_id": users, "segment": "all"}),
              "demographics": pd.DataFrame({"user_id": users, "age": "25-34", "gender": "f"}),
              "relevant": pd.DataFrame({"user_id": users})}
    paths = {}
    for name, frame in frames.items():
        paths[name] = str(tmp_path / f"{name}.parquet")
        frame.to_parquet(paths[name], index=False)
    overlap, out = tmp_path / "overlap", tmp_path / "insights"
    overlap.mkdir()
    out.mkdir()
    modules["overlap"].overlap_basic(audiences_path=paths["audiences"], matching_path=paths["matching"],
                                     output_dir=str(overlap), temp_dir=str(tmp_path / "scratch"), add_noise=True,
                                     ss=spark)
    log = DrawLog()
    log.patch(modules["privacy"])
    insights = modules["insights"]
    insights.compute_data_insights(output_dir=str(out), ss=spark, segments_path=paths["segments"],
                                   relevant_users_path=paths["relevant"], overlap_path=str(overlap / "overlap.parquet"),
                                   demographics_path=paths["demographics"])
    counts = assert_entered(room, log, (insights.SEGMENT_FIGURE, insights.PAIR_FIGURE))
    assert counts[insights.PAIR_FIGURE] == len(insights.AGGREGATIONS_WITH_DEMOGRAPHICS), counts
    assert set(counts) == {insights.SEGMENT_FIGURE, insights.PAIR_FIGURE}, counts
    [entry] = json.loads((out / "segments.json").read_text())["audiences"]
    assert all(aggregation["rows"] for aggregation in entry["aggregations"])


# The scored users of the statistics below: 1,000 (whose reaches select as many as 999 do),
# each in a step of the ranking of its own, and 200 held-out seed users, none ranked at a
# reach's edge, so that one user less at the top moves no other seed user across a band.
STATISTICS_USERS = 1000


def _statistics_draws(modules, folder: Path, member: bool) -> DrawLog:
    """The draws of the lookalike statistics of STATISTICS_USERS scored users whose first-ranked
    user is a held-out seed user (`member`) or not there at all: one seed list, its key and the
    publisher's data the same in both runs."""
    statistics = modules["lookalike_audience_statistics"]
    sizes = {statistics.reach_count(reach, STATISTICS_USERS) for reach in statistics.REACHES}
    seeds = [0] + [rank for rank in range(1, STATISTICS_USERS, 5) if rank not in sizes][:199]
    labels = np.isin(np.arange(STATISTICS_USERS), seeds)
    # Every user a step of the ranking of its own, the first the highest.
    scores = modules["privacy"].step_scores(np.arange(STATISTICS_USERS // 2, -STATISTICS_USERS // 2, -1))
    kept = slice(0 if member else 1, None)
    folder.mkdir(parents=True)
    pd.DataFrame({"user_id": [user(i) for i in range(STATISTICS_USERS)][kept], "score": scores[kept],
                  "is_seed": labels[kept], "is_test_seed": labels[kept]}).to_parquet(folder / "scored_users.parquet",
                                                                                  index=False)
    record_request(folder, "scored_seed.json", target_ref="s")
    log = DrawLog()
    log.patch(modules["privacy"])
    statistics.lookalike_audience_statistics(scored_users_dir=str(folder), hide_absolute_values=False)
    return log


def test_a_seed_user_moves_the_statistics_draws_the_registry_enters(package, tmp_path, monkeypatch):
    """The lookalike statistics of one seed list with and without one held-out seed user, ranked
    first: the draws the user moves are those the registry enters of it, per figure, no more and
    no fewer: the seed list's size, the scored users (the publisher's draw), the band tree's nodes
    that hold its band (five besides the root) and the area's pairs."""
    room, modules = package
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    without, with_member = (_statistics_draws(modules, tmp_path / name, name == "with") for name in ("without", "with"))
    statistics = modules["lookalike_audience_statistics"]
    counts = assert_moved(room, without, with_member, (
        statistics.SEED_FIGURE, statistics.HITS_FIGURE, statistics.AUC_FIGURE, "lookalike.scored_users"))
    assert counts[statistics.HITS_FIGURE] == 5, counts
