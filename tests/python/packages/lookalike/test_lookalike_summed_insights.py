"""The insights of a type draw the groups of the three pairs of columns alone (segment and age,
segment and gender, age and gender); the rows of a segment, an age and a gender are sums of a
pair's draws, which a user enters once each: drawn apart, they counted every person again and
told nothing the pairs do not. A segment sums the pair of fewer groups.

Run through each revision's own insights node, over a publisher whose users each hold one
segment, one age and one gender, with one type matched to half of them."""
import json
import sys
from itertools import product
from pathlib import Path

import pytest

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from noise_draws import recorded_draws  # noqa: E402

SECRET = "7c0ffee1" * 8
SEGMENTS = ("news", "sports")
# Revision -> (archive mount, scripts, insights script folder, extra mounts, audiences apart,
# whether counts are published unrounded).
ROOMS = {
    "0.1.0": ("kx_media_dcr-0.1.0.tar.gz", "kx_0.1.0", "kx_0.1.0", {}, False, False),
    "0.3.0": ("kx_media_dcr-0.3.0.tar.gz", "kx_0.3.0", "kx_0.3.0", {}, True, False),
    "compute-v3": ("kx_media_dcr.tar.gz", "configured", "configured_noisy",
                   {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})}, True, True),
}


def _run(tmp_path, revision: str, ages: int, genders: int):
    """(the figures of the insights.count draws, {aggregation: {group texts: published count}})
    of one type matched to half of each group of a publisher of 320 users a combination of segment,
    age and gender."""
    mount, scripts, insights, extra, split, _ = ROOMS[revision]
    scripts, insights = SCRIPTS / scripts, SCRIPTS / insights
    combinations = list(product(SEGMENTS, [f"a{i}" for i in range(ages)], [f"g{i}" for i in range(genders)]))
    users = [(f"u{i:04d}", *combinations[i % len(combinations)]) for i in range(320 * len(combinations))]
    # Every other round of the combinations: half of each group matched.
    upload = [(f"m{user[0]}", "half") for i, user in enumerate(users) if i // len(combinations) % 2 == 0]
    pipeline = Pipeline(tmp_path, mount, archive_bytes(revision), extra_mounts=extra)
    pipeline.env["RESULT_HASH_HASH"] = SECRET
    ingest = {"script_as": "ingest.py"}
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py",
                {"segments": csv_bytes((u, segment) for u, segment, _, _ in users)}, **ingest)
    pipeline.ok("ingest_demographics", scripts / "ingest_demographics.py",
                {"demographics": csv_bytes((u, age, gender) for u, _, age, gender in users)}, **ingest)
    matching = csv_bytes((u, f"m{u}") for u, *_ in users)
    inputs = pipeline.ingest_upload(scripts, csv_bytes(upload), matching, split)
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py", {"ingest_segments": "@ingest_segments"})
    mounts = {name: f"@{name}" for name in inputs + ["ingest_segments", "ingest_demographics", "compute_relevant_users"]}
    with recorded_draws() as draws:
        output = pipeline.ok("consentless_overlap_insights", insights / "consentless_overlap_insights.py", mounts)
    drawn = [figure for (_, figure, _) in draws.draws if figure == "insights.count"]
    [entry] = load_json(output / "segments.json")["audiences"]
    published = {}
    for aggregation in entry["aggregations"]:
        columns = tuple(part["column"] for part in aggregation["aggregation"])
        at = aggregation["columns"].index("count_users_overlap")
        published[columns] = {tuple(row[:len(columns)]): row[at] for row in aggregation["rows"]}
    return drawn, published


@pytest.mark.parametrize("revision", sorted(ROOMS))
@pytest.mark.parametrize("ages, genders", [(3, 2), (2, 3)])
def test_single_columns_publish_sums_of_the_pairs_draws(tmp_path, revision, ages, genders):
    """Exactly one draw per group of the three pairs, none for the single columns' groups, every
    aggregation's rows published; where counts are published unrounded, a segment's count is the
    sum of its groups in the pair of fewer groups (within the rounding of each), an age's and a
    gender's the sums of the age-and-gender groups."""
    drawn, published = _run(tmp_path, revision, ages, genders)
    pairs = len(SEGMENTS) * ages + len(SEGMENTS) * genders + ages * genders
    assert len(drawn) == pairs, (len(drawn), pairs)
    assert set(published) == {("interest",), ("age",), ("gender",), ("interest", "age"), ("interest", "gender"),
                              ("age", "gender")}
    assert all(published.values()), published
    if not ROOMS[revision][5]:
        return
    by, count = ("gender", genders) if genders <= ages else ("age", ages)
    pair = published[("interest", by)]
    for (segment,), value in published[("interest",)].items():
        parts = [v for (s, _), v in pair.items() if s == segment]
        assert len(parts) == count and abs(value - sum(parts)) <= count / 2, (segment, value, parts)
    joint = published[("age", "gender")]
    for (age,), value in published[("age",)].items():
        parts = [v for (a, _), v in joint.items() if a == age]
        assert len(parts) == genders and abs(value - sum(parts)) <= genders / 2, (age, value, parts)
    for (gender,), value in published[("gender",)].items():
        parts = [v for (_, g), v in joint.items() if g == gender]
        assert len(parts) == ages and abs(value - sum(parts)) <= ages / 2, (gender, value, parts)
