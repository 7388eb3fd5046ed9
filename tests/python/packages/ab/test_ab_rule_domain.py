"""A user list is keyed by what its rule selects over the publisher's values, not by how it is
spelled: values nobody holds, filters always true over the publisher's values and the same
filter nested again change nothing, so thirteen spellings of one rule draw one noise. Before,
each such spelling drew afresh: a fresh near-copy of the list, without an upload, for groups of
the publisher's attributes alone too. A rule that selects other users keeps a key of its own."""
import json

import pandas as pd
import pytest

from ab_modules import allow_small_lists


@pytest.fixture(autouse=True)
def lists_of_the_small_room(ab, monkeypatch):
    allow_small_lists(monkeypatch, ab)


def _f(attribute, *values, operator="contains_any_of"):
    return {"operator": operator, "attribute": attribute, "values": list(values)}


SHOES = {"kind": "advertiser", "id": "shoes", "audience_type": "shoes"}
SPORTS, YOUNG, NO_TRAVEL = _f("interest", "sports"), _f("age", "18-24"), _f("interest", "travel",
                                                                            operator="contains_none_of")
RULE = [SPORTS, YOUNG, NO_TRAVEL]


def _rule(filters, source="shoes", rule_id="r", op="and"):
    return {"kind": "rulebased", "id": rule_id, "source_ref": source,
            "filters": {"boolean_op": op, "filters": filters}}


def _with(position, replaced):
    return [replaced if k == position else f for k, f in enumerate(RULE)]


# One rule, thirteen ways: eight with values nobody holds added, four with an always-true
# "contains_none_of" filter, one with a filter nested again.
SPELLINGS = [
    _with(0, _f("interest", "sports", "ghost")), _with(0, _f("interest", "sports", "Sports")),
    _with(0, _f("interest", "sports", "ghost", "phantom")), _with(1, _f("age", "18-24", "99+")),
    _with(1, _f("age", "18-24", "0-1", "")), _with(2, _f("interest", "travel", "ghost", operator="contains_none_of")),
    _with(2, _f("interest", "travel", "Travel", operator="contains_none_of")),
    [_f("interest", "sports", "ghost"), _f("age", "18-24", "99+"), NO_TRAVEL],
    RULE + [_f("interest", "ghost", operator="contains_none_of")], RULE + [_f("age", "99+", operator="contains_none_of")],
    RULE + [_f("gender", "x", "n/a", operator="contains_none_of")],
    RULE + [_f("interest", "ghost", "phantom", operator="contains_none_of")],
]
# Rules that select other users: another age, and a value nobody holds that every user must hold.
OTHERS = [_with(1, _f("age", "25-34")), RULE + [_f("interest", "sports", "ghost", operator="contains_all_of")]]


def _request(filters, nested=False):
    if nested:
        inner = _rule([f for f in filters if f["attribute"] == "interest"], rule_id="inner")
        return {"target_ref": "r", "audiences": [SHOES, inner, _rule(filters, source="inner")]}
    return {"target_ref": "r", "audiences": [SHOES, _rule(filters)]}


# (name, request): the plain rule, its thirteen spellings, and the rules of other users.
REQUESTS = [("plain", _request(RULE))] + [(f"spelling {k}", _request(f)) for k, f in enumerate(SPELLINGS)] + \
    [("spelling nested", _request(RULE, nested=True))] + [(f"other {k}", _request(f)) for k, f in enumerate(OTHERS)]
# The requests the list node builds (each takes seconds); the keys of all are checked below.
BUILT = ["plain", "spelling 0", "spelling 8", "spelling nested", "other 0", "other 1"]


def _by_hand(request, room) -> frozenset:
    """The users of a request of this file counted by hand: the overlap's users of "shoes" that
    meet every filter of every rule on the way."""
    overlap = pd.read_parquet(room["overlap"])
    users = set(overlap.loc[overlap["audience_type"] == "shoes", "user_id"])
    held = {}
    for name, column in (("segments", "segment"), ("demographics", "age"), ("demographics", "gender")):
        frame = pd.read_parquet(room[name]).dropna(subset=[column])
        held[{"segment": "interest"}.get(column, column)] = frame.groupby("user_id")[column].apply(set).to_dict()
    for audience in request["audiences"][1:]:
        for f in audience["filters"]["filters"]:
            values = set(f["values"])
            test = {"contains_any_of": lambda h: bool(h & values), "contains_none_of": lambda h: not h & values,
                    "contains_all_of": lambda h: values <= h}[f["operator"]]
            users = {u for u in users if test(held[f["attribute"]].get(u, set()))}
    return frozenset(users)


def test_spellings_of_one_rule_draw_one_noise_and_other_rules_their_own(ab, spark, room, tmp_path):
    """The list node builds some of the requests and records their keys: a spelling selects the
    plain rule's users and records its key (so draws its noise); a rule of other users records
    another key."""
    users, keys = {}, {}
    for name, request in REQUESTS:
        if name not in BUILT:
            continue
        out = tmp_path / name.replace(" ", "_")
        out.mkdir()
        requested = ab["audience"].requested_audience_from_json(json.loads(json.dumps(request)))
        ab["activation"].create_audience_user_list(
            requested_audience=requested, overlap_path=room["overlap"], demographics_path=room["demographics"],
            segments_path=room["segments"], relevant_users_path=room["relevant_users"], output_dir=str(out),
            temp_dir=str(tmp_path), ss=spark)
        users[name] = frozenset(pd.read_parquet(out / "users.parquet")["user_id"])
        keys[name] = json.loads((out / "users.request.json").read_text())["request_key"]
        assert users[name] == _by_hand(request, room)
    spellings = [name for name in BUILT if name.startswith("spelling")]
    assert users["plain"] and {users[name] for name in spellings} == {users["plain"]}
    assert {keys[name] for name in spellings} == {keys["plain"]}
    assert users["other 0"] != users["plain"] and not users["other 1"]
    assert len({keys["plain"], keys["other 0"], keys["other 1"]}) == 3


_ATTRIBUTES = {}


def _attributes(ab, spark, room):
    """The room's attribute rows, read once and held by Spark."""
    if "frame" not in _ATTRIBUTES:
        frame = ab["segmentation"].user_attributes(spark, room["segments"], room["demographics"])
        _ATTRIBUTES["frame"] = frame.localCheckpoint(eager=True)
    return _ATTRIBUTES["frame"]


def _key(ab, spark, room, request, held_too=()):
    """The key of a request as the list node takes it, over the room's attributes and, where
    given, (attribute, value) pairs a further user holds."""
    request_keys = ab["request_keys"]
    attributes = _attributes(ab, spark, room)
    if held_too:
        attributes = attributes.unionByName(spark.createDataFrame(
            [("u000", a, v) for a, v in held_too], "user_id string, attribute string, value string"))
    requested = ab["audience"].requested_audience_from_json(json.loads(json.dumps(request)))
    return request_keys.list_request_key(requested, request_keys.recorded_type_keys(room["overlap_dir"]), None,
                                         domain=request_keys.request_domain(spark, attributes, requested))


def test_all_thirteen_spellings_key_as_the_rule_over_the_publishers_values(ab, spark, room):
    """Every spelling selects the plain rule's users (counted by hand) and has its key; the rules
    of other users have keys of their own. The domain is the publisher's data alone: over data
    where the added value is held, the spelling keys apart (it now selects other users), and the
    plain rule keys as before."""
    requests = dict(REQUESTS)
    plain = _key(ab, spark, room, requests["plain"])
    spellings = [name for name in requests if name.startswith("spelling")]
    assert len(spellings) == 13
    assert {_by_hand(requests[name], room) for name in spellings} == {_by_hand(requests["plain"], room)}
    assert {_key(ab, spark, room, requests[name]) for name in spellings} == {plain}
    others = {_key(ab, spark, room, requests[name]) for name in ("other 0", "other 1")}
    assert len(others) == 2 and plain not in others
    assert _key(ab, spark, room, requests["spelling 0"], held_too=[("interest", "ghost")]) != plain
    assert _key(ab, spark, room, requests["plain"], held_too=[("interest", "ghost")]) == plain
