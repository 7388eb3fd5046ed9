"""What an audience request may ask for: a publisher gets only the users of the audiences stored
and published in the room, every publisher user is a source and never the target, a request
holds a bounded number of audiences and deeply shared references build in linear time, and a
lookalike ranks the candidates of the statistics, for the seed its scores were trained on."""
import json
import time

import numpy as np
import _pvl_py as m
import pandas as pd
import pytest

from ab_modules import allow_small_lists, record_request, user


@pytest.fixture(autouse=True)
def lists_of_the_small_room(ab, monkeypatch):
    """The fixture room's lists are below the minimum audience size: these tests look at which
    users they hold."""
    allow_small_lists(monkeypatch, ab)

PUBLISHED = {"name": "x", "status": "published"}
SHOES = {"kind": "advertiser", "id": "shoes", "audience_type": "shoes", "mutable": {"name": "x", "status": "ready"}}
SPORTY = {"kind": "rulebased", "id": "sporty", "source_ref": "shoes", "mutable": PUBLISHED,
          "filters": {"boolean_op": "and",
                      "filters": [{"operator": "contains_any_of", "attribute": "interest", "values": ["sports"]}]}}
ALIKE = {"kind": "lookalike", "id": "alike", "source_ref": "shoes", "reach": 5, "exclude_seed_audience": True,
         "mutable": PUBLISHED}


def changed(audience, **members):
    return {**json.loads(json.dumps(audience)), **members}


STORED = [SHOES, SPORTY, ALIKE, changed(SHOES, id="unpublished", audience_type="secret")]

# (case, target, audiences of the request, refusal or None)
PUBLISHED_CASES = [
    ("the stored audiences", "sporty", [SHOES, SPORTY], None),
    ("a status of its own in the request", "sporty", [changed(SHOES, mutable=None), changed(SPORTY, mutable=None)],
     None),
    ("a stored lookalike as stored", "alike", [SHOES, ALIKE], None),
    ("a target not published", "shoes", [SHOES], "has not been published"),
    ("a target not stored", "mine", [SHOES, changed(SPORTY, id="mine")], "has not been published"),
    ("a published id with an unpublished audience's type", "sporty",
     [changed(SHOES, audience_type="secret"), SPORTY], "Audience with id 'shoes' differs"),
    ("a published id redefined", "sporty", [changed(SPORTY, kind="advertiser", audience_type="secret")], "differs"),
    ("a published id with other filters", "sporty", [SHOES, changed(SPORTY, filters=None)], "differs"),
    ("a stored lookalike at a greater reach", "alike", [SHOES, changed(ALIKE, reach=100)], "differs"),
    ("a stored lookalike with the seed kept", "alike", [SHOES, changed(ALIKE, exclude_seed_audience=False)],
     "differs"),
    ("a dependency that is not stored", "sporty", [changed(SHOES, id="other"), changed(SPORTY, source_ref="other")],
     "Audience with id 'other' differs"),
]


@pytest.mark.parametrize("name,target,audiences,refusal", PUBLISHED_CASES, ids=[c[0] for c in PUBLISHED_CASES])
def test_publishers_get_only_the_stored_published_audiences(ab, tmp_path, name, target, audiences, refusal):
    stored = tmp_path / "audiences.json"
    stored.write_text(json.dumps({"version": ab["versions"].AUDIENCES_JSON_SUPPORTED_VERSION, "audiences": STORED}))
    requested = ab["audience"].requested_audience_from_json({"target_ref": target, "audiences": audiences})
    check = ab["audience"].check_requested_against_stored
    check(requested, str(stored), require_is_published=False)  # the advertiser asks for anything
    if refusal is None:
        check(requested, str(stored), require_is_published=True)
        return
    with pytest.raises(ab["audience"].MediaDcrError) as refused:
        check(requested, str(stored), require_is_published=True)
    assert refusal in refused.value.safe_str()


def test_the_size_and_the_users_for_a_publisher_are_checked_alike(ab, spark, tmp_path):
    """The two publisher entry points refuse a request that swaps a published id's type."""
    stored = tmp_path / "audiences.json"
    stored.write_text(json.dumps({"version": ab["versions"].AUDIENCES_JSON_SUPPORTED_VERSION, "audiences": STORED}))
    requested = ab["audience"].requested_audience_from_json(
        {"target_ref": "sporty", "audiences": [changed(SHOES, audience_type="secret"), SPORTY]})
    with pytest.raises(ab["audience"].MediaDcrError, match="differs"):
        ab["estimate_audience_size"].estimate_audience_size(
            requested_audience=requested, audience_user_list_metadata_path=str(tmp_path / "none.json"),
            audiences_json_path=str(stored), output_dir=str(tmp_path), require_is_published=True,
            hide_absolute_values=False)
    with pytest.raises(ab["audience"].MediaDcrError, match="differs"):
        ab["activation"].get_activated_audience(
            requested_audience=requested, audience_user_list_path=str(tmp_path / "none.parquet"),
            audiences_json_path=str(stored), temp_dir=str(tmp_path), output_dir=str(tmp_path),
            require_is_published=True, ss=spark)


def _flat(count):
    return [{"kind": "advertiser", "id": f"a{i}", "audience_type": "shoes"} for i in range(count)]


def _chain(count):
    return [{"kind": "advertiser", "id": "a0", "audience_type": "shoes"}] + [
        {"kind": "rulebased", "id": f"a{i}", "source_ref": f"a{i - 1}",
         "combine": [{"operator": "union", "source_ref": f"a{i - 1}"}]} for i in range(1, count)]


REQUESTS = [
    ("every publisher user as the target", {"target_ref": "ALL_PUBLISHER_USERS", "audiences": []},
     "'ALL_PUBLISHER_USERS' may be the source of an audience, not the requested audience"),
    ("every publisher user as the target, defined as an audience",
     {"target_ref": "ALL_PUBLISHER_USERS", "audiences": [changed(SHOES, id="ALL_PUBLISHER_USERS")]},
     "'ALL_PUBLISHER_USERS' may be the source of an audience, not the requested audience"),
    ("one audience too many", {"target_ref": "a0", "audiences": _flat(1001)},
     "An audience request may hold at most 1000 audiences"),
    ("every publisher user as a source", {"target_ref": "sporty",
                                          "audiences": [changed(SPORTY, source_ref="ALL_PUBLISHER_USERS")]}, None),
    ("as many audiences as allowed", {"target_ref": "a0", "audiences": _flat(1000)}, None),
]


@pytest.mark.parametrize("name,document,refusal", REQUESTS, ids=[c[0] for c in REQUESTS])
def test_requests_name_a_defined_target_and_hold_a_bounded_number_of_audiences(ab, name, document, refusal):
    if refusal is None:
        assert ab["audience"].requested_audience_from_json(document).target_ref == document["target_ref"]
        return
    with pytest.raises(ab["audience"].MediaDcrError) as refused:
        ab["audience"].requested_audience_from_json(document)
    assert refused.value.safe_str() == refusal


def test_audiences_that_refer_to_one_another_twice_build_in_linear_time(ab, spark, room, tmp_path):
    """Each level unites the previous audience with itself: a plan copied into every user
    doubles per level, a built audience held as data does not; nothing stays held after."""
    requested = ab["audience"].requested_audience_from_json({"target_ref": "a30", "audiences": _chain(31)})
    held = spark.sparkContext._jsc.getPersistentRDDs().size()
    started = time.monotonic()
    count = ab["activation"].create_audience_user_list(
        requested_audience=requested, overlap_path=room["overlap"], demographics_path=None, segments_path=None,
        relevant_users_path=room["relevant_users"], output_dir=str(tmp_path), temp_dir=str(tmp_path), ss=spark)
    assert count == 120 and time.monotonic() - started < 120
    assert spark.sparkContext._jsc.getPersistentRDDs().size() == held


def test_the_user_list_leaves_no_working_files_in_the_output(ab, spark, room, tmp_path):
    requested = ab["audience"].requested_audience_from_json({"target_ref": "shoes", "audiences": [SHOES]})
    out = tmp_path / "out"
    out.mkdir()
    ab["activation"].create_audience_user_list(
        requested_audience=requested, overlap_path=room["overlap"], demographics_path=None, segments_path=None,
        relevant_users_path=room["relevant_users"], output_dir=str(out), temp_dir=str(tmp_path), ss=spark)
    written = sorted(p.relative_to(out).as_posix() for p in out.rglob("*"))
    assert not [p for p in written if p.endswith(".crc") or p.endswith("_SUCCESS")]
    assert "users.metadata.json" in written and len(pd.read_parquet(out / "users.parquet")) == 120


def _scored(folder, seed_ref):
    """Users 0 to 299 scored by their number; users 0 to 119 are the seed ("shoes"), the model
    learned from all of them but 0 to 19, which it held out."""
    folder.mkdir()
    pd.DataFrame({"user_id": [user(i) for i in range(300)], "score": [1 - i / 300 for i in range(300)],
                  "is_seed": [i < 120 for i in range(300)],
                  "is_test_seed": [i < 20 for i in range(300)]}).to_parquet(folder / "scored_users.parquet",
                                                                           index=False)
    if seed_ref is not None:
        record_request(folder, "scored_seed.json", target_ref=seed_ref)
    return str(folder)


# (case, scored for, reach, exclude the seed, users or refusal)
LOOKALIKES = [
    # Candidates: all 300 scored users, the seed included; 10 percent are 30.
    ("seed kept: the best candidates", "shoes", 10, False, [user(i) for i in range(30)]),
    ("seed kept, more reach", "shoes", 15, False, [user(i) for i in range(45)]),
    # Less the seed: 180 users, 10 percent are 18; 7 percent are 12.6, rounded up to 13 users.
    ("seed left out", "shoes", 10, True, [user(i) for i in range(120, 138)]),
    ("seed left out, a reach of no whole number of users", "shoes", 7, True, [user(i) for i in range(120, 133)]),
    ("scored for another audience", "bags", 10, False, "must have as its source the seed audience"),
    ("scores without their seed", None, 10, False, "must have as its source the seed audience"),
]


@pytest.mark.parametrize("name,seed_ref,reach,exclude,expected", LOOKALIKES, ids=[c[0] for c in LOOKALIKES])
def test_lookalikes_rank_the_candidates_of_their_own_seed(ab, spark, room, tmp_path, name, seed_ref, reach, exclude,
                                                          expected):
    scored = _scored(tmp_path / "score_users", seed_ref)
    lookalike = {"kind": "lookalike", "id": "alike", "source_ref": "shoes", "reach": reach,
                 "exclude_seed_audience": exclude}
    # The lookalike request as the room's clients send it: the seed is not part of it.
    payload = json.loads(m.get_parameter_payloads("alike", [json.dumps(SHOES), json.dumps(lookalike)]))["lal"]
    assert [a["id"] for a in payload["audiences"]] == ["alike"]
    requested = ab["audience"].requested_audience_from_json(payload)
    assert requested.scored_seeds == {"shoes"}
    out = tmp_path / "out"
    out.mkdir()

    def build():
        return ab["activation"].create_audience_user_list(
            requested_audience=requested, overlap_path=room["overlap"], demographics_path=None, segments_path=None,
            relevant_users_path=room["relevant_users"], output_dir=str(out), temp_dir=str(tmp_path), ss=spark,
            scored_users_dir=scored)
    if isinstance(expected, str):
        with pytest.raises(ab["audience"].MediaDcrError, match=expected):
            build()
        return
    assert build() == len(expected)
    assert pd.read_parquet(out / "users.parquet")["user_id"].tolist() == expected


def test_scoring_records_the_seed_of_its_user_list(ab, tmp_path):
    segmentation = ab["segmentation"]
    user_list = tmp_path / "create_audience_user_list"
    user_list.mkdir()
    out = tmp_path / "score_users"
    out.mkdir()
    segmentation.record_scored_seed(str(user_list / "users.parquet"), str(out))
    assert segmentation.read_scored_seed_ref(str(out)) is None  # no metadata, nothing recorded
    (user_list / "users.metadata.json").write_text(json.dumps({"target_ref": "sporty", "audience_size": 7}))
    segmentation.record_scored_seed(str(user_list / "users.parquet"), str(out))
    assert segmentation.read_scored_seed_ref(str(out)) == "sporty"


# (case, seed users of 1,000 scored, held out of them, number of test seed users shown; None:
# refused, below the minimum seed size)
ROUNDED = [("few held out", 40, 8, None), ("some held out", 800, 160, 200), ("many held out", 900, 420, 400)]


@pytest.mark.parametrize("name,seeds,held_out,shown", ROUNDED, ids=[c[0] for c in ROUNDED])
def test_the_number_of_test_seed_users_is_rounded_like_other_counts(ab, tmp_path, monkeypatch, name, seeds,
                                                                     held_out, shown):
    import kx_media_dcr_api as api

    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    record_request(tmp_path, "scored_seed.json", target_ref="s")
    rng = np.random.default_rng(3)
    pd.DataFrame({"user_id": [user(i) for i in range(1000)], "score": rng.random(1000),
                  "is_seed": [i < seeds for i in range(1000)],
                  "is_test_seed": [i < held_out for i in range(1000)]}).to_parquet(tmp_path / "scored_users.parquet",
                                                                                   index=False)
    call = dict(scored_users_dir=str(tmp_path), output_dir=str(tmp_path))
    if shown is None:
        with pytest.raises(ab["lookalike_audience_statistics"].MediaDcrError, match="seed audience is too small"):
            ab["lookalike_audience_statistics"].get_lookalike_audience_statistics(**call)
        return
    result = ab["lookalike_audience_statistics"].get_lookalike_audience_statistics(**call)
    # The held-out seed users carry noise of scale 10, then are rounded to hundreds.
    assert result["number_of_test_seed_users"] == shown
    assert result["number_of_scored_users"] == ab["rounding"].round_audience_size(1000 - seeds + held_out)
    api.LookalikeAudienceStatisticsResult.model_validate(result)


@pytest.mark.parametrize("values", [3, 50, 100000])
def test_the_area_under_the_curve_matches_pairwise_counting_with_ties(ab, values):
    from sklearn.metrics import roc_auc_score

    rng = np.random.default_rng(values)
    scores = rng.integers(0, values, 20000).astype(float)
    labels = (rng.random(20000) < 0.1 + scores / values / 2).astype(int)
    assert ab["lookalike_audience_statistics"].area_under_roc(scores, labels) == pytest.approx(
        roc_auc_score(labels, scores), abs=1e-12)


def _rule(source, filters=None, combine=(), op="and"):
    rule = {"kind": "rulebased", "id": "r", "source_ref": source, "combine": list(combine)}
    if filters is not None:
        rule["filters"] = {"boolean_op": op, "filters": filters}
    return rule


def _any(attribute, *values, operator="contains_any_of"):
    return {"operator": operator, "attribute": attribute, "values": list(values)}


BAGS = {"kind": "advertiser", "id": "bags", "audience_type": "bags"}
MUSIC, SPORTS, NO_TRAVEL = _any("interest", "music"), _any("interest", "sports"), _any(
    "interest", "travel", operator="contains_none_of")
# Groups of spellings of one list: every spelling of a group selects the same users and must give
# the same key; different groups select different users and must give different keys.
SPELLINGS = {
    "shoes": [[SHOES], [SHOES, _rule("shoes")], [SHOES, _rule("shoes", filters=[])]],
    "shoes who like music and not travel": [
        [SHOES, _rule("shoes", [MUSIC, NO_TRAVEL])], [SHOES, _rule("shoes", [NO_TRAVEL, MUSIC, MUSIC])],
        [SHOES, _rule("shoes", [_any("interest", "music", "music", operator="contains_all_of"), NO_TRAVEL])]],
    "shoes who like sports": [
        [SHOES, _rule("shoes", [SPORTS])], [SHOES, _rule("shoes", [SPORTS], op="or")],
        [SHOES, _rule("shoes", [SPORTS, SPORTS], op="or")],
        [SHOES, {**_rule("shoes"), "id": "wrap"}, _rule("wrap", [SPORTS])]],
    "shoes or bags, less the music lovers": [
        [SHOES, BAGS, _rule("shoes", combine=[{"operator": "union", "source_ref": "bags"},
                                             {"operator": "diff", "source_ref": "bags", "filters": {
                                                 "boolean_op": "and", "filters": [MUSIC]}},
                                             {"operator": "diff", "source_ref": "shoes", "filters": {
                                                 "boolean_op": "and", "filters": [MUSIC]}}])],
        [SHOES, BAGS, _rule("shoes", combine=[{"operator": "union", "source_ref": "bags"},
                                             {"operator": "union", "source_ref": "bags"},
                                             {"operator": "diff", "source_ref": "shoes", "filters": {
                                                 "boolean_op": "or", "filters": [MUSIC]}},
                                             {"operator": "diff", "source_ref": "bags", "filters": {
                                                 "boolean_op": "and", "filters": [MUSIC, MUSIC]}}])]],
    # The same combinations in another order: other users.
    "shoes less the music lovers, or bags": [
        [SHOES, BAGS, _rule("shoes", combine=[{"operator": "diff", "source_ref": "bags", "filters": {
                                                 "boolean_op": "and", "filters": [MUSIC]}},
                                             {"operator": "diff", "source_ref": "shoes", "filters": {
                                                 "boolean_op": "and", "filters": [MUSIC]}},
                                             {"operator": "union", "source_ref": "bags"}])]],
    "users without interests": [
        [SHOES, _rule("shoes", [{"operator": "empty", "attribute": "interest", "values": []}])],
        [SHOES, _rule("shoes", [{"operator": "empty", "attribute": "interest", "values": ["music"]}])]],
}


def _users_by_hand(audiences, target, matched, interests):
    """The users of `target` counted by hand: advertiser audiences from the overlap, filters on
    the users' interests, combinations in turn."""
    by_id = {a["id"]: a for a in audiences}

    def passes(user_id, block):
        if not block or not block["filters"]:
            return True
        held = interests.get(user_id, set())
        tests = []
        for f in block["filters"]:
            common = held & set(f["values"])
            tests.append({"contains_any_of": bool(common), "contains_none_of": not common,
                          "contains_all_of": common == set(f["values"]), "empty": not held,
                          "not_empty": bool(held)}[f["operator"]])
        return all(tests) if block["boolean_op"] == "and" else any(tests)

    def users(ref):
        audience = by_id[ref]
        if audience["kind"] == "advertiser":
            return set(matched[audience["audience_type"]])
        result = {u for u in users(audience["source_ref"]) if passes(u, audience.get("filters"))}
        for c in audience.get("combine", []):
            other = {u for u in users(c["source_ref"]) if passes(u, c.get("filters"))}
            result = {"union": result | other, "intersect": result & other, "diff": result - other}[c["operator"]]
        return result
    return frozenset(users(target))


def test_a_list_is_keyed_by_the_users_it_selects_not_by_its_spelling(ab, room):
    """Repeated filters or values, their order, the operator of a block of one filter, a block
    without filters, the values of an operator that reads none, one value "contains_all_of",
    consecutive combinations of one operator in any order and a rule-based audience that only
    wraps its source all select the same users (counted by hand): each group of spellings has
    one key. Groups that select other users (the same combinations in another order among them)
    have other keys."""
    type_keys = ab["request_keys"].recorded_type_keys(room["overlap_dir"])
    overlap = pd.read_parquet(room["overlap"])
    matched = overlap.groupby("audience_type")["user_id"].apply(set).to_dict()
    interests = pd.read_parquet(room["segments"]).groupby("user_id")["segment"].apply(set).to_dict()
    selected, keys = {}, {}
    for group, spellings in SPELLINGS.items():
        for audiences in spellings:
            target = audiences[-1]["id"]
            requested = ab["audience"].requested_audience_from_json({"target_ref": target, "audiences": audiences})
            selected.setdefault(group, set()).add(_users_by_hand(audiences, target, matched, interests))
            keys.setdefault(group, set()).add(ab["request_keys"].list_request_key(requested, type_keys, None))
    assert all(len(users) == 1 for users in selected.values())
    assert len({next(iter(users)) for users in selected.values()}) == len(SPELLINGS)
    assert all(len(key) == 1 for key in keys.values()) and len(set().union(*keys.values())) == len(SPELLINGS)


def _at_limits(combinators, filters):
    """A rule-based audience of "shoes" with a block of `filters` filters and `combinators`
    combinations with "bags" and "shoes" in turn (of all three operators, some filtered)."""
    block = [_any("interest", *values, operator=operator) for operator, values in
             (("contains_none_of", ["travel", f"v{k}"]) if k % 2 else ("contains_any_of", ["sports", "music", f"v{k}"])
              for k in range(filters))]
    music = {"boolean_op": "and", "filters": [MUSIC]}
    combine = [{"operator": ("union", "diff", "intersect")[k % 3], "source_ref": ("bags", "shoes")[k % 2],
                **({"filters": music} if k % 4 == 1 else {})} for k in range(combinators)]
    return [SHOES, BAGS, _rule("shoes", block, combine, op="or")]


def test_an_audience_at_the_limits_is_built_as_counted_by_hand(ab, spark, room, tmp_path):
    """One hundred combinations and a block of one hundred filters, the most an audience may
    hold: the list holds the users counted by hand, combination after combination."""
    audiences = _at_limits(ab["strict_input"].MAX_COMBINATORS, ab["strict_input"].MAX_FILTERS)
    requested = ab["audience"].requested_audience_from_json({"target_ref": "r", "audiences": audiences})
    overlap = pd.read_parquet(room["overlap"]).groupby("audience_type")["user_id"].apply(set).to_dict()
    interests = pd.read_parquet(room["segments"]).groupby("user_id")["segment"].apply(set).to_dict()
    expected = _users_by_hand(audiences, "r", overlap, interests)
    assert ab["activation"].create_audience_user_list(
        requested_audience=requested, overlap_path=room["overlap"], demographics_path=None,
        segments_path=room["segments"], relevant_users_path=room["relevant_users"], output_dir=str(tmp_path),
        temp_dir=str(tmp_path), ss=spark) == len(expected) > 0
    assert set(pd.read_parquet(tmp_path / "users.parquet")["user_id"]) == expected


# (case, combinations, filters in a block, refusal)
PAST_THE_LIMITS = [
    ("one combination too many", 101, 1, "An audience holds 101 combinators; at most 100 are allowed"),
    ("one filter too many", 1, 101, "A block of audience filters holds 101 filters; at most 100 are allowed"),
]


@pytest.mark.parametrize("name,combinators,filters,refusal", PAST_THE_LIMITS, ids=[c[0] for c in PAST_THE_LIMITS])
def test_an_audience_past_a_limit_is_refused_before_any_work(ab, name, combinators, filters, refusal):
    with pytest.raises(ab["audience"].MediaDcrError) as refused:
        ab["audience"].requested_audience_from_json(
            {"target_ref": "r", "audiences": _at_limits(combinators, filters)})
    assert refused.value.safe_str() == refusal


def test_a_request_past_its_total_of_conditions_is_refused_before_any_work(ab):
    """Audiences each within their limits, but together more combinators and filters than one
    request may make the engine build: 44 audiences of 225 pass, 45 are refused."""
    limit = ab["strict_input"].MAX_REQUEST_CONDITIONS

    def request(copies):
        shoes, bags, rule = _at_limits(ab["strict_input"].MAX_COMBINATORS, ab["strict_input"].MAX_FILTERS)
        rules = [{**rule, "id": f"r{k}"} for k in range(copies)]
        return {"target_ref": "r0", "audiences": [shoes, bags, *rules]}

    assert 44 * 225 <= limit < 45 * 225
    assert ab["audience"].requested_audience_from_json(request(44)).target_ref == "r0"
    with pytest.raises(ab["audience"].MediaDcrError) as refused:
        ab["audience"].requested_audience_from_json(request(45))
    assert refused.value.safe_str() == f"An audience request holds {45 * 225} combinators and filters; at most {limit} are allowed"


# (case, the filter's attribute, whether the publisher's data hold segments, demographics)
UNKNOWN_ATTRIBUTES = [
    ("an attribute no dataset holds", "income", True, True),
    ("age without demographics", "age", True, False),
    ("gender without demographics", "gender", True, False),
    ("interest without segments", "interest", False, True),
    ("in a combination's filters", "income", True, True),
]


@pytest.mark.parametrize("name,attribute,segments,demographics", UNKNOWN_ATTRIBUTES,
                         ids=[c[0] for c in UNKNOWN_ATTRIBUTES])
def test_a_filter_on_an_attribute_the_publisher_lacks_is_refused_before_any_spark_work(
        ab, spark, room, tmp_path, name, attribute, segments, demographics):
    def spark_jobs(session) -> int:
        return len(session.sparkContext.statusTracker().getJobIdsForGroup(None))

    if name.startswith("in a combination"):
        rule = _rule("shoes", combine=[{"operator": "intersect", "source_ref": "bags",
                                        "filters": {"boolean_op": "and", "filters": [_any(attribute, "x")]}}])
    else:
        rule = _rule("shoes", [MUSIC, _any(attribute, "x")] if segments else [_any(attribute, "x")])
    requested = ab["audience"].requested_audience_from_json({"target_ref": "r", "audiences": [SHOES, BAGS, rule]})
    out = tmp_path / "out"
    out.mkdir()
    jobs = spark_jobs(spark)
    with pytest.raises(ab["audience"].MediaDcrError) as refused:
        ab["activation"].create_audience_user_list(
            requested_audience=requested, overlap_path=room["overlap"],
            demographics_path=room["demographics"] if demographics else None,
            segments_path=room["segments"] if segments else None, relevant_users_path=room["relevant_users"],
            output_dir=str(out), temp_dir=str(tmp_path), ss=spark)
    assert refused.value.safe_str() == "Audience filters refer to an unknown attribute"
    assert spark_jobs(spark) == jobs
    assert not list(out.iterdir())


def test_filters_on_the_attributes_the_publisher_holds_are_built(ab, spark, room, tmp_path):
    rule = _rule("shoes", [_any("interest", "sports"), _any("age", "18-24"), _any("gender", "f")], op="or")
    requested = ab["audience"].requested_audience_from_json({"target_ref": "r", "audiences": [SHOES, rule]})
    count = ab["activation"].create_audience_user_list(
        requested_audience=requested, overlap_path=room["overlap"], demographics_path=room["demographics"],
        segments_path=room["segments"], relevant_users_path=room["relevant_users"], output_dir=str(tmp_path),
        temp_dir=str(tmp_path), ss=spark)
    assert count == len(pd.read_parquet(tmp_path / "users.parquet")) > 0
