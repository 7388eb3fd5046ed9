"""Every count the SQLite media insights rooms publish is drawn, a count of nobody included, and
every draw follows the publisher's data, run through the rooms' own scripts (compute v3, and
the v0 archive's own offers on the same scoring) with every noise draw recorded.

The publisher holds 450 users: 400 in the segment "news", 49 in "music" and one, the target,
alone in "solo" and in the age "65+". The advertiser uploads a carrier C (200 of the "news"
users) plus the target ("member"), a carrier C' of the 200 other "news" users plus an id nobody
holds ("nobody"), ids nobody holds only ("empty") and every user ("everyone"): no id in more
than the two types an id counts in, so every type keeps all its ids. The rooms run twice: on
the publisher's data, and after a refresh that drops the target's rows.
- A group of nobody used to be published as 0 without a draw while a group of one was drawn,
  so a row of "solo" could show for C plus the target and never for C plus nobody: proof of
  membership. Now the groups drawn are the publisher's, and a count of 0 draws like one of 1.
- The draws were keyed by the secret, the figure and the upload alone, so after the refresh
  the same draw served the count before and after it, and the change of a figure of C plus the
  target less that of C plus nobody was exactly -1 (0 for a user who stayed). Now every draw
  is keyed by the publisher's data too: the refresh draws afresh.
"""
import json

import pytest

from mi_membership import RoomRun, fields
from mi_package_rooms import ARCHIVES, ARCHIVE_OF, INGEST, Room, imported_package, room_config
from entered_draws import assert_entered
from noise_draws import DrawLog, recorded_draws
from others_draws import assert_others_drawn_once

SECRET = "0a1b2c3d" + "0" * 56
USERS = [f"u{i:03d}" for i in range(450)]
TARGET = USERS[-1]
SEGMENT = {**{u: "news" for u in USERS[:400]}, **{u: "music" for u in USERS[400:449]}, TARGET: "solo"}
# Two carriers of the same users' kind, one for each target: an id counts in at most two of
# an upload's types, and every user is in "everyone" too.
CARRIER, OTHER_CARRIER = [f"m{i:03d}" for i in range(200)], [f"m{i:03d}" for i in range(200, 400)]
UPLOADS = {"member": CARRIER + ["m" + TARGET[1:]], "nobody": OTHER_CARRIER + ["z000"],
           "empty": [f"z{i:03d}" for i in range(1, 21)], "everyone": ["m" + u[1:] for u in USERS]}
# Figures that count nobody somewhere in this room: the overlap of "empty", the rows of "music"
# and "solo" of the types that hold none of their users, the users outside "everyone" and the
# seed of "empty" in the scope that would learn it. (The other users of "everyone" are the
# scope's users, drawn once for the publisher's data, less its seed.)
NOBODY_FIGURES = ["overlap", "insights.count_users_overlap", "exclusion_targeting.size", "lookalike.scope_seed"]
V3_NODES = INGEST + ["compute_insights", "prepare_training_data", "score_users", "compute_available_audiences"]


def _csv(rows) -> str:
    return "".join(",".join(row) + "\n" for row in rows)


def publisher_files(users):
    return {"matching": _csv((u, "m" + u[1:]) for u in users),
            "segments": _csv((u, SEGMENT[u]) for u in users),
            "demographics": _csv((u, "65+" if u == TARGET else ("18-34", "35-54")[i % 2], "fm"[i % 2])
                                 for i, u in enumerate(users)),
            "audiences.csv": _csv((m, name) for name, ids in UPLOADS.items() for m in ids)}


def run(root, users):
    """What the v3 room published on the publisher's `users`, and what the v0 archive's own
    available audiences published on the same scoring (each a `RoomRun`)."""
    room = Room("v3", root / "v3", room_config("v3", exclusion=True))
    room.env["RESULT_HASH_HASH"] = SECRET
    for name, content in publisher_files(users).items():
        room.publish(name, content)
    room.run_all(V3_NODES)
    older = Room("v0", root / "v0", room_config("v0"))
    older.env["RESULT_HASH_HASH"] = SECRET
    older.outputs = dict(room.outputs)
    older.run("compute_available_audiences")

    def published(available_room):
        read = {name: json.loads((available_room.outputs[node] / file).read_text()) for name, (node, file) in {
            "overlap": ("overlap_basic", "overlap.json"), "insights": ("compute_insights", "segments.json"),
            "available": ("compute_available_audiences", "available_audiences.json")}.items()}
        return RoomRun(view={"activated_audiences": []}, quality={"reports": []}, lists={}, list_error="", **read)
    return published(room), published(older)


@pytest.fixture(scope="module")
def refreshed(tmp_path_factory):
    """(what the rooms published before the refresh and after it, the draws of both)."""
    root = tmp_path_factory.mktemp("draws")
    with recorded_draws() as draws:
        before = run(root / "before", USERS)
        after = run(root / "after", USERS[:-1])
    return before, after, draws


# The noisy counts published per audience type (the insights' rows by their group).
TYPE_COUNTS = ("overlap.advertiser_size", "overlap.overlap_size", "available.retarget.size",
               "available.exclusion_targeting.size", "available.lookalike.seed_audience_size")


def type_counts(run_of, audience_type):
    """The noisy counts published for one audience type, by a name without the type's."""
    return {name: value for name, value in fields(run_of, audience_type).items()
            if (name in TYPE_COUNTS or name.endswith(".count_users_overlap")) and isinstance(value, int)}


def test_a_count_of_nobody_is_drawn_like_a_count_of_one(refreshed):
    """Each figure that counts nobody somewhere in the room is drawn at 0, and the rows of the
    target's groups ("solo", "65+") are drawn for C plus nobody (0) as for C plus the target (1)."""
    draws = refreshed[2]
    counted = {}
    for (_, figure, _), values in draws.draws.items():
        counted.setdefault(figure, set()).update(values)
    missing = [figure for figure in NOBODY_FIGURES if 0 not in counted.get(figure, set())]
    assert not missing, f"figures never drawn on a count of nobody: {missing}"
    assert 1 in counted["insights.count_users_overlap"]


def test_a_refresh_of_the_publishers_data_draws_afresh(refreshed):
    """No draw serves a count before the refresh and another after it (in the v3 room and the v0
    archive's offers), and the counts of C plus nobody, whose users all stayed, draw afresh as
    those of C plus the target do: the change of a count of C plus the target less that of C
    plus nobody used to be -1, 0 or 1 (the target's own move, or the user who left the users
    outside the type), and the counts of C plus nobody kept their values."""
    (before, _), (after, _), draws = refreshed
    draws.assert_no_shared_draw(NOBODY_FIGURES + ["overlap.advertiser_size", "insights.total_publisher",
                                                  "insights.addressable_audience_size", "seed_audience_size"])
    changes = {}
    for audience_type in ("member", "nobody"):
        first, second = type_counts(before, audience_type), type_counts(after, audience_type)
        changes[audience_type] = {name: second[name] - first[name] for name in set(first) & set(second)}
    both = set(changes["member"]) & set(changes["nobody"])
    assert len(both) >= 6, sorted(both)
    exact = sorted(name for name in both if abs(changes["member"][name] - changes["nobody"][name]) <= 1)
    assert len(exact) <= len(both) // 4, f"counts moved by the refresh as exact counts: {exact}"
    kept = sorted(name for name, value in changes["nobody"].items() if value == 0)
    assert len(kept) <= len(changes["nobody"]) // 4, f"counts of C plus nobody kept through the refresh: {kept}"


def test_the_other_users_of_a_scope_are_one_draw_for_every_type(refreshed):
    """The four types (the target in one, in none of the others) are gated on the scope's other
    users through one draw of its users per publisher data, before the refresh and after it
    (`others_draws`); each type's seed through its own."""
    assert_others_drawn_once(refreshed[2], groups=1, datasets=2)


def test_the_model_quality_counts_of_nobody_are_drawn(tmp_path, monkeypatch):
    """The held-out counts that decide whether a type's quality is shown, and the counts the
    quality publishes, draw at 0 as at 1: they skipped the draw for a group of nobody."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    draws = DrawLog()
    with imported_package(ARCHIVES / ARCHIVE_OF["v3"], tmp_path / "package") as kx:
        draws.patch(kx.privacy)
        noise, key = kx.privacy.FigureNoise(), kx.privacy.RequestKey(b"upload")
        for count in (0, 1):
            others = kx.privacy.noisy_held_out_others(noise, count, count, key, "scope")
            kx.quality_figures.quality_shown(noise, key, count, others)
            kx.privacy.noisy_merged_others(noise, {"scope": count}, count, key)
            kx.quality_figures.published_quality_count(noise, "sample_size", key, count)
    counted = {}
    for (_, figure, _), values in draws.draws.items():
        counted.setdefault(figure, set()).update(values)
    assert counted == {figure: {0, 1} for figure in ("model_quality.test_set_positive_examples_size",
                                                     "held_out.scope_users", "held_out.fold_seeds",
                                                     "held_out.home_users", "model_quality.sample_size")}


@pytest.mark.parametrize("version", ["v0", "v3"])
def test_the_insights_of_one_type_take_the_draws_the_registry_enters(tmp_path, version):
    """The overlap and insights of one type whose every publisher user holds one segment, one age
    and one gender, so that every group of the grid holds the member: the overlap, the publisher's
    total, each of the six aggregations' publisher group and each one's group of the type are
    drawn once, as many draws as the registry enters of one person of that type, none more."""
    users = USERS[:300]
    files = {"matching": _csv((u, "m" + u[1:]) for u in users), "segments": _csv((u, "news") for u in users),
             "demographics": _csv((u, "18-34", "f") for u in users),
             "audiences.csv": _csv(("m" + u[1:], "one") for u in users[:250])}
    room = Room(version, tmp_path / version, room_config(version))
    room.env["RESULT_HASH_HASH"] = SECRET
    for name, content in files.items():
        room.publish(name, content)
    with recorded_draws() as log:
        room.run_all(INGEST + ["compute_insights"])
    counts = assert_entered("media_insights_sqlite", log, (
        "overlap", "overlap.advertiser_size", "insights.total_publisher", "insights.addressable_audience_size",
        "insights.count_users_overlap"))
    assert counts["insights.count_users_overlap"] == 6, counts
    [entry] = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())["audiences"]
    assert all(aggregation["rows"] for aggregation in entry["aggregations"])
