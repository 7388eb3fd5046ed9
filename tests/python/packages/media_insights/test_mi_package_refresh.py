"""A refresh of one of the publisher's datasets at a time, run through the SQLite media insights
rooms' own scripts (the v3 room with exclusion targeting, and the v0 room on its own archive)
with every noise draw recorded.

Every draw is keyed by the digests of the publisher's datasets the figure counts. A refresh
that removes users from every dataset at once moves the matching's digest, which keys nearly
every figure, and so hides a figure whose key left another dataset out (the demographics of
the insights' rows, say): a refresh of the demographics alone then reused every age and gender
row's draw, and the change of such a count after a leaver was exact. Here one publisher user
outside every upload leaves one dataset at a time, which changes no count of an uploaded
user: every figure that counts that dataset must draw afresh, and every other figure must draw
as before (which also shows the refresh touched that dataset alone).
"""
import pytest

from mi_package_rooms import INGEST, Room, room_config
from noise_draws import recorded_draws

SECRET = "0a1b2c3d" + "0" * 56
USERS = [f"u{i:03d}" for i in range(300)]
SEGMENT = {u: ("news", "music", "sports")[i % 3] for i, u in enumerate(USERS)}
UPLOADS = {"carrier": [f"m{i:03d}" for i in range(200)],
           "front": [f"m{i:03d}" for i in range(120)] + [f"z{i:03d}" for i in range(5)]}
# A publisher user outside every upload, with a row in every dataset (of values held before it).
OUTSIDER = "u260"
DATASETS = ("matching", "segments", "demographics")
ALL = set(DATASETS)
# Per figure, the publisher's datasets it counts and so keys its draw by, in a room without
# embeddings (whose relevant users are those with a segment row, and whose models learn the
# segments and demographics): the overlap and the exclusion sizes count matched users; the
# insights count them in the segments' and the demographics' groups; the training data hold
# every dataset, so every model figure and offer counts them all.
READS = {"overlap.advertiser_size": {"matching"}, "overlap": {"matching"}, "exclusion_targeting.size": {"matching"}}
NODES = {"v3": INGEST + ["compute_insights", "prepare_training_data", "score_users", "compute_available_audiences"],
         "v0": INGEST + ["compute_insights", "prepare_training_data", "score_users", "compute_available_audiences"]}


def _csv(rows) -> str:
    return "".join(",".join(row) + "\n" for row in rows)


def publisher_files(refreshed=None):
    """The publisher's datasets and the upload; `refreshed` names the one dataset the outsider
    leaves."""
    assert not {"m" + OUTSIDER[1:]} & {m for ids in UPLOADS.values() for m in ids}
    files = {"matching": _csv((u, "m" + u[1:]) for u in USERS),
             "segments": _csv((u, SEGMENT[u]) for u in USERS),
             "demographics": _csv((u, ("18-34", "35-54", "55+")[i % 3], "fm"[i % 2]) for i, u in enumerate(USERS))}
    if refreshed is not None:
        rows = files[refreshed].splitlines(keepends=True)
        kept = [row for row in rows if row.split(",")[0] != OUTSIDER]
        assert len(kept) == len(rows) - 1
        files[refreshed] = "".join(kept)
    files["audiences.csv"] = _csv((m, name) for name, ids in UPLOADS.items() for m in ids)
    return files


def figure_draws(root, version, refreshed=None):
    """{figure: {(secret, key), ...}}: the draws of every figure the room made."""
    room = Room(version, root, room_config(version, exclusion=version == "v3"))
    room.env["RESULT_HASH_HASH"] = SECRET
    for name, content in publisher_files(refreshed).items():
        room.publish(name, content)
    with recorded_draws() as draws:
        room.run_all(NODES[version])
    figures = {}
    for secret, figure, key in draws.draws:
        figures.setdefault(figure, set()).add((secret, key))
    return figures


def reads(figure):
    return READS.get(figure, ALL)


@pytest.fixture(scope="module", params=sorted(NODES))
def room_draws(request, tmp_path_factory):
    return request.param, figure_draws(tmp_path_factory.mktemp(request.param), request.param)


@pytest.mark.parametrize("dataset", DATASETS)
def test_a_refresh_of_one_dataset_draws_afresh_what_reads_it(room_draws, dataset, tmp_path):
    """Every figure that counts the refreshed dataset draws afresh; every other draws as before."""
    version, before = room_draws
    drawn = {"overlap", "overlap.advertiser_size", "insights.count_users_overlap", "insights.total_publisher",
             "lookalike.scope_seed", "seed_audience_size"} | ({"exclusion_targeting.size"} if version == "v3" else set())
    assert drawn <= set(before), sorted(before)
    after = figure_draws(tmp_path, version, dataset)
    assert set(after) == set(before)
    kept = sorted(figure for figure in before if dataset in reads(figure) and before[figure] & after[figure])
    moved = sorted(figure for figure in before if dataset not in reads(figure) and before[figure] != after[figure])
    assert not kept, f"{version}: drawn with the same draws after a refresh of the {dataset}: {kept}"
    assert not moved, f"{version}: drawn afresh though they do not read the {dataset}: {moved}"
