"""Insights of the SQLite packages count users, not matching ids: a user the advertiser knows
by two matching ids is one user, and two users behind one matching id are two."""
import json

import pytest

from mi_package_rooms import ARCHIVES, ARCHIVE_OF, Room, imported_package, noise_free_overlap, room_config

NODES = ["ingest_audiences", "ingest_matching", "ingest_segments", "ingest_demographics", "compute_relevant_users",
         "overlap_basic"]


def _csv(rows):
    return "".join(",".join(row) + "\n" for row in rows)


@pytest.mark.parametrize("version", ["v0", "v3"])
def test_a_user_with_two_matching_ids_counts_once(tmp_path, version):
    room = Room(version, tmp_path / "room", room_config(version, lookalike=False, exclusion=version == "v3"))
    # u1 is in the audience under both of its ids, u4 shares the id m1 with u1, u2 has an id
    # of its own; u3 is not in the audience.
    # The pair (u2, m2) is repeated: it is read once.
    room.publish("matching", _csv([("u1", "m1"), ("u1", "m1b"), ("u2", "m2"), ("u3", "m3"), ("u4", "m1"),
                                   ("u2", "m2")]))
    room.publish("audiences.csv", _csv([("m1", "shoes"), ("m1b", "shoes"), ("m2", "shoes")]))
    room.publish("segments", _csv([("u1", "sports"), ("u2", "sports"), ("u3", "news"), ("u4", "sports")]))
    room.publish("demographics", _csv([("u1", "18-24", "f"), ("u2", "18-24", "m"), ("u3", "25-34", "f"),
                                       ("u4", "18-24", "m")]))
    room.run_all(NODES)
    out = room.outputs
    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "pkg") as kx:
        kx.compute_data_insights(
            db_path=str(tmp_path / "db.db"), output_dir=str(tmp_path),
            overlap_path=noise_free_overlap(kx, out, tmp_path / "overlap"),
            segments_path=str(out["ingest_segments"] / "segments.db"),
            relevant_users_path=str(out["compute_relevant_users"] / "relevant_users.db"),
            demographics_path=str(out["ingest_demographics"] / "demographics.db"), add_noise=False,
            drop_na_segments=False)
    insights = json.loads((tmp_path / "segments.json").read_text())
    (shoes,) = insights["audiences"]
    pairs = {}
    for aggregation in shoes["aggregations"]:
        columns = [a["column"] for a in aggregation["aggregation"]]
        pair = aggregation["columns"].index("count_users_overlap")
        for row in aggregation["rows"]:
            pairs[tuple(columns), tuple(row[:len(columns)])] = row[pair]
    # (grouping, values) -> users of the audience in that group
    expected = {(("interest",), ("sports",)): 3, (("age",), ("18-24",)): 3, (("gender",), ("f",)): 1,
                (("gender",), ("m",)): 2}
    assert {key: pairs.get(key) for key in expected} == expected
    assert sum(v for (columns, _), v in pairs.items() if columns == ("age",)) == 3
