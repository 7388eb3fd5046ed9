"""Audience definitions against hand counts of the fixture room (users 0 to 299; "shoes" is
users 0 to 119, "bags" users 100 to 199; sports every 2nd user, music every 3rd, travel every
5th; ages cycle 18-24, 25-34, 35-44; every user i with i % 10 == 9 has no gender)."""
import json
import sys
from pathlib import Path

import _pvl_py as m
import pandas as pd
import pytest

from ab_modules import allow_small_lists, record_request, user

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from long_names import FORGING_CASES, FORGING_NAMES, MEGABYTE_NAME, assert_cut_in, assert_shown_in  # noqa: E402


@pytest.fixture(autouse=True)
def lists_of_the_small_room(ab, monkeypatch):
    """The fixture room's lists are below the minimum audience size: these tests look at which
    users they hold."""
    allow_small_lists(monkeypatch, ab)

THREE = ["sports", "music", "travel"]
# Two values no user holds among them: the distinct values are sorted, "travel" last.
FIVE = ["cooking", "garden", "sports", "music", "travel"]
SHOES = {"kind": "advertiser", "id": "shoes", "audience_type": "shoes"}
BAGS = {"kind": "advertiser", "id": "bags", "audience_type": "bags"}


def flt(operator, attribute, values=None):
    return {"operator": operator, "attribute": attribute, "values": values}


def rule(source, boolean_op="and", filters=None, combine=None, id_="target"):
    return {"kind": "rulebased", "id": id_, "source_ref": source,
            "filters": None if filters is None else {"boolean_op": boolean_op, "filters": filters},
            "combine": combine}


CASES = [
    ("advertiser audience", SHOES, [], 120),
    ("advertiser audience with unmatched ids", BAGS, [], 100),
    ("any of one segment", rule("shoes", filters=[flt("contains_any_of", "interest", ["sports"])]), [SHOES], 60),
    ("all of two segments", rule("shoes", filters=[flt("contains_all_of", "interest", ["sports", "music"])]), [SHOES], 20),
    ("none of a segment", rule("shoes", filters=[flt("contains_none_of", "interest", ["sports"])]), [SHOES], 60),
    ("missing gender", rule("shoes", filters=[flt("empty", "gender")]), [SHOES], 12),
    ("known gender", rule("shoes", filters=[flt("not_empty", "gender")]), [SHOES], 108),
    ("segment and age", rule("shoes", "and", [flt("contains_any_of", "interest", ["travel"]),
                                              flt("contains_any_of", "age", ["18-24"])]), [SHOES], 8),
    ("segment or age", rule("shoes", "or", [flt("contains_any_of", "interest", ["travel"]),
                                            flt("contains_any_of", "age", ["18-24"])]), [SHOES], 56),
    ("no filters at all", rule("shoes", "or", []), [SHOES], 120),
    # Three and more distinct values in one filter, and three and more distinct filters in one
    # block: the conditions are joined as a balanced tree, whose odd last condition of a level
    # must be kept (sports every 2nd, music every 3rd, travel every 5th of the 120 users).
    ("any of three segments", rule("shoes", filters=[flt("contains_any_of", "interest", THREE)]), [SHOES], 88),
    ("all of three segments", rule("shoes", filters=[flt("contains_all_of", "interest", THREE)]), [SHOES], 4),
    ("none of three segments", rule("shoes", filters=[flt("contains_none_of", "interest", THREE)]), [SHOES], 32),
    ("any of five values", rule("shoes", filters=[flt("contains_any_of", "interest", FIVE)]), [SHOES], 88),
    ("all of five values", rule("shoes", filters=[flt("contains_all_of", "interest", FIVE)]), [SHOES], 0),
    ("none of five values", rule("shoes", filters=[flt("contains_none_of", "interest", FIVE)]), [SHOES], 32),
    ("three filters and", rule("shoes", "and", [flt("contains_any_of", "interest", [s]) for s in THREE]), [SHOES], 4),
    ("three filters or", rule("shoes", "or", [flt("contains_any_of", "interest", [s]) for s in THREE]), [SHOES], 88),
    # Users 0, 30, 60 and 90 hold the three segments; 0 and 60 are "f".
    ("five filters and", rule("shoes", "and", [flt("contains_any_of", "interest", [s]) for s in THREE] + [
        flt("not_empty", "gender"), flt("contains_any_of", "gender", ["f"])]), [SHOES], 2),
    # Left out: the odd users of age 35-44 with a gender, none of the segments (11, 17 and 23
    # of every 30).
    ("five filters or", rule("shoes", "or", [flt("contains_any_of", "interest", [s]) for s in THREE] + [
        flt("empty", "gender"), flt("contains_any_of", "age", ["25-34"])]), [SHOES], 108),
    ("every publisher user less an audience of three segments",
     rule("ALL_PUBLISHER_USERS", combine=[{"operator": "diff", "source_ref": "shoes", "filters": {
         "boolean_op": "or", "filters": [flt("contains_any_of", "interest", [s]) for s in THREE]}}]), [SHOES], 212),
    ("intersect", rule("shoes", combine=[{"operator": "intersect", "source_ref": "bags"}]), [SHOES, BAGS], 20),
    ("union", rule("shoes", combine=[{"operator": "union", "source_ref": "bags"}]), [SHOES, BAGS], 200),
    ("diff", rule("shoes", combine=[{"operator": "diff", "source_ref": "bags"}]), [SHOES, BAGS], 100),
    ("every publisher user less a filtered audience",
     rule("ALL_PUBLISHER_USERS", combine=[{"operator": "diff", "source_ref": "shoes", "filters": {
         "boolean_op": "and", "filters": [flt("contains_any_of", "interest", ["sports"])]}}]), [SHOES], 240),
    ("chain of rule-based audiences",
     rule("sporty", combine=[{"operator": "diff", "source_ref": "bags"}]),
     [SHOES, BAGS, rule("shoes", filters=[flt("contains_any_of", "interest", ["sports"])], id_="sporty")], 50),
]


def request(target, others):
    return {"target_ref": target["id"], "audiences": others + [target]}


@pytest.mark.parametrize("name,target,others,expected", CASES, ids=[c[0] for c in CASES])
def test_user_list_sizes_match_hand_counts(ab, spark, room, tmp_path, name, target, others, expected):
    requested = ab["audience"].requested_audience_from_json(request(target, others))
    count = ab["activation"].create_audience_user_list(
        requested_audience=requested, overlap_path=room["overlap"], demographics_path=room["demographics"],
        segments_path=room["segments"], relevant_users_path=room["relevant_users"], output_dir=str(tmp_path),
        temp_dir=str(tmp_path), ss=spark)
    assert count == expected
    users = pd.read_parquet(tmp_path / "users.parquet")["user_id"].tolist()
    assert len(users) == len(set(users)) == expected and users == sorted(users)
    metadata = json.loads((tmp_path / "users.metadata.json").read_text())
    assert metadata == {"target_ref": target["id"], "audience_size": expected}


def test_filtered_users_are_the_right_ones(ab, spark, room, tmp_path):
    target = rule("shoes", filters=[flt("contains_all_of", "interest", ["sports", "music"])])
    requested = ab["audience"].requested_audience_from_json(request(target, [SHOES]))
    ab["activation"].create_audience_user_list(
        requested_audience=requested, overlap_path=room["overlap"], demographics_path=room["demographics"],
        segments_path=room["segments"], relevant_users_path=room["relevant_users"], output_dir=str(tmp_path),
        temp_dir=str(tmp_path), ss=spark)
    assert pd.read_parquet(tmp_path / "users.parquet")["user_id"].tolist() == [user(i) for i in range(0, 120, 6)]


def test_lookalike_takes_the_best_scored_users_beyond_the_seed(ab, spark, room, tmp_path):
    scored = tmp_path / "score_users"
    scored.mkdir()
    pd.DataFrame({"user_id": [user(i) for i in range(300)], "score": [i / 300 for i in range(300)],
                  "is_seed": [i < 120 for i in range(300)],
                  "is_test_seed": [False] * 300}).to_parquet(scored / "scored_users.parquet", index=False)
    record_request(scored, "scored_seed.json", target_ref="shoes")
    lookalike = {"kind": "lookalike", "id": "more shoes", "source_ref": "shoes", "reach": 10,
                 "exclude_seed_audience": True}
    # The request's lookalike part as the module writes it, without the seed: the seed users
    # are those the users were scored for.
    payload = json.loads(m.get_parameter_payloads("more shoes", [json.dumps(SHOES), json.dumps(lookalike)]))["lal"]
    requested = ab["audience"].requested_audience_from_json(payload)
    assert requested.is_target_audience_lookalike and requested.depends_on_lookalike
    out = tmp_path / "out"
    out.mkdir()
    count = ab["activation"].create_audience_user_list(
        requested_audience=requested, overlap_path=room["overlap"], demographics_path=None, segments_path=None,
        relevant_users_path=room["relevant_users"], output_dir=str(out), temp_dir=str(tmp_path), ss=spark,
        scored_users_dir=str(scored))
    # 180 users are not in the seed; 10 percent of them are the 18 best: users 282 to 299.
    assert count == 18
    assert pd.read_parquet(out / "users.parquet")["user_id"].tolist() == [user(i) for i in range(282, 300)]


def test_a_lookalike_cut_inside_tied_scores_takes_users_drawn_for_its_seed(ab, spark, room, tmp_path):
    """Every user beyond the seed ties at one score: the list takes its 18 users in the keyed tie
    order of the scoring's seed request, the order the lookalike statistics rank them in. The
    same request over the same data takes the same users; another seed request (an upload with
    one id more) takes others, and neither is the first ids of the block."""
    lookalike = {"kind": "lookalike", "id": "more shoes", "source_ref": "shoes", "reach": 10,
                 "exclude_seed_audience": True}
    payload = json.loads(m.get_parameter_payloads("more shoes", [json.dumps(SHOES), json.dumps(lookalike)]))["lal"]
    requested = ab["audience"].requested_audience_from_json(payload)
    scores = pd.DataFrame({"user_id": [user(i) for i in range(300)],
                           "score": [1.0 if i < 120 else 0.25 for i in range(300)],
                           "is_seed": [i < 120 for i in range(300)], "is_test_seed": [False] * 300})
    lists = []
    for n, key in enumerate(("a" * 64, "a" * 64, "b" * 64)):
        scored, out = tmp_path / f"score_users{n}", tmp_path / f"out{n}"
        scored.mkdir()
        out.mkdir()
        scores.to_parquet(scored / "scored_users.parquet", index=False)
        record_request(scored, "scored_seed.json", key=key, target_ref="shoes")
        assert ab["activation"].create_audience_user_list(
            requested_audience=requested, overlap_path=room["overlap"], demographics_path=None, segments_path=None,
            relevant_users_path=room["relevant_users"], output_dir=str(out), temp_dir=str(tmp_path), ss=spark,
            scored_users_dir=str(scored)) == 18
        lists.append(pd.read_parquet(out / "users.parquet")["user_id"].tolist())
        # The statistics' ranking of the same scoring: its 18 best beyond the seed.
        noise = ab["publisher_data"].bound(ab["privacy"].FigureNoise(),
                                           ab["publisher_data"].read_recorded(str(scored / "scored_seed.json")))
        order = ab["segmentation"].scored_ranking(scores["score"].to_numpy(), scores["user_id"].to_numpy(), noise,
                                                 bytes.fromhex(key))
        ranked = [u for u in scores["user_id"].to_numpy()[order] if int(u[1:]) >= 120]
        assert sorted(ranked[:18]) == lists[-1]
    assert lists[0] == lists[1] and lists[0] != lists[2]
    assert all(users != [user(i) for i in range(120, 138)] for users in lists)


REFUSED = [
    ("self reference", [rule("target", id_="target")], "Audience with id 'target' depends on itself"),
    ("cycle through a combinator",
     [rule("shoes", combine=[{"operator": "union", "source_ref": "b"}], id_="a"),
      rule("a", id_="b"), SHOES, rule("a")], "depends on itself"),
    ("unknown reference", [rule("nowhere")], "Audience with id 'nowhere' not found"),
    # Only a lookalike's own seed may lie outside the request, not an audience combined with it.
    ("unknown combined audience beside a lookalike",
     [{"kind": "lookalike", "id": "alike", "source_ref": "shoes", "reach": 5},
      rule("alike", combine=[{"operator": "union", "source_ref": "shoes"}])], "Audience with id 'shoes' not found"),
    ("unknown kind", [{"kind": "Advertiser", "id": "target", "audience_type": "x"}], "Unknown audience kind"),
    ("unknown combinator", [SHOES, rule("shoes", combine=[{"operator": "xor", "source_ref": "shoes"}])],
     "Unknown combinator operator"),
    ("reach out of range", [SHOES, {"kind": "lookalike", "id": "target", "source_ref": "shoes", "reach": 101}],
     "reach of a lookalike audience"),
    ("values not texts", [SHOES, rule("shoes", filters=[flt("contains_any_of", "interest", [1])])],
     "values of an audience filter"),
    ("audience not an object", [SHOES, "target"], "An audience must be an object"),
]


@pytest.mark.parametrize("name,audiences,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_malformed_requests_are_refused_with_a_safe_message(ab, name, audiences, message):
    with pytest.raises(ab["audience"].MediaDcrError) as failure:
        ab["audience"].requested_audience_from_json({"target_ref": "target", "audiences": audiences})
    assert message in failure.value.safe_str()


def test_a_long_chain_resolves_without_recursion_and_too_deep_one_is_refused(ab):
    audiences = [SHOES] + [rule("shoes" if i == 0 else f"r{i - 1}", id_=f"r{i}") for i in range(200)]
    requested = ab["audience"].requested_audience_from_json({"target_ref": "r199", "audiences": audiences})
    assert [a.id for a in requested.order] == ["shoes"] + [f"r{i}" for i in range(200)]
    audiences = [SHOES] + [rule("shoes" if i == 0 else f"r{i - 1}", id_=f"r{i}") for i in range(400)]
    with pytest.raises(ab["audience"].MediaDcrError, match="nested too deeply"):
        ab["audience"].requested_audience_from_json({"target_ref": "r399", "audiences": audiences})


def test_unknown_filter_attribute_is_refused(ab, spark, room, tmp_path):
    target = rule("shoes", filters=[flt("contains_any_of", "income`) OR (1=1", ["x"])])
    requested = ab["audience"].requested_audience_from_json(request(target, [SHOES]))
    with pytest.raises(ab["audience"].MediaDcrError, match="unknown attribute"):
        ab["activation"].create_audience_user_list(
            requested_audience=requested, overlap_path=room["overlap"], demographics_path=room["demographics"],
            segments_path=room["segments"], relevant_users_path=room["relevant_users"], output_dir=str(tmp_path),
            temp_dir=str(tmp_path), ss=spark)


def test_filter_values_are_compared_as_data(ab, spark, room, tmp_path):
    target = rule("shoes", filters=[flt("contains_any_of", "interest", ["sports' OR '1'='1"])])
    requested = ab["audience"].requested_audience_from_json(request(target, [SHOES]))
    count = ab["activation"].create_audience_user_list(
        requested_audience=requested, overlap_path=room["overlap"], demographics_path=room["demographics"],
        segments_path=room["segments"], relevant_users_path=room["relevant_users"], output_dir=str(tmp_path),
        temp_dir=str(tmp_path), ss=spark)
    assert count == 0


def _mutations(rng, value, depth=0):
    """Variants of a JSON value: a member dropped, replaced by another type, or a text changed."""
    if isinstance(value, dict) and value:
        key = sorted(value)[rng.integers(len(value))]
        choice = rng.integers(3)
        if choice == 0:
            return {k: v for k, v in value.items() if k != key}
        if choice == 1:
            return {**value, key: [None, 1, -1, 2.5, "x", [], {}, True, 10 ** 12][rng.integers(9)]}
        return {**value, key: _mutations(rng, value[key], depth + 1)}
    if isinstance(value, list) and value:
        i = int(rng.integers(len(value)))
        return value[:i] + [_mutations(rng, value[i], depth + 1)] + value[i + 1:]
    return [None, 0, "", "ALL_PUBLISHER_USERS", "target", {}, []][rng.integers(7)]


def test_mutated_requests_fail_only_with_safe_messages(ab):
    import numpy as np

    rng = np.random.default_rng(11)
    seeds = [request(target, others) for _, target, others, _ in CASES]
    accepted = refused = 0
    for _ in range(3000):
        document = _mutations(rng, seeds[rng.integers(len(seeds))])
        try:
            ab["audience"].requested_audience_from_json(document)
            accepted += 1
        except ab["audience"].MediaDcrError as error:
            assert error.safe_str()
            refused += 1
    assert accepted > 100 and refused > 100


# Requests that name an audience id of a megabyte where the id is refused: a source, a target
# that depends on itself, a target found nowhere.
HUGE_IDS = [
    {"target_ref": "target", "audiences": [SHOES, rule(MEGABYTE_NAME)]},
    {"target_ref": MEGABYTE_NAME, "audiences": [SHOES, rule(MEGABYTE_NAME, id_=MEGABYTE_NAME)]},
    {"target_ref": MEGABYTE_NAME, "audiences": [SHOES]},
]


@pytest.mark.parametrize("document", HUGE_IDS, ids=["source", "itself", "target"])
def test_an_audience_id_of_a_megabyte_is_cut_in_the_safe_error(ab, document):
    with pytest.raises(ab["audience"].MediaDcrError) as failure:
        ab["audience"].requested_audience_from_json(document)
    assert_cut_in(failure.value.safe_str())


@pytest.mark.parametrize("case", FORGING_CASES)
def test_a_forging_audience_id_is_shown_escaped_in_the_safe_error(ab, case):
    """A target found nowhere named by a quote, a typed escape, characters that draw as nothing
    or tag characters: shown as every lineage shows a name."""
    name = FORGING_NAMES[case][0]
    with pytest.raises(ab["audience"].MediaDcrError) as failure:
        ab["audience"].requested_audience_from_json({"target_ref": name, "audiences": [SHOES]})
    assert_shown_in(failure.value.safe_str(), case)

