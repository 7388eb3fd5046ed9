"""The AB media flows end to end, shared by the test files of each compute version: a room
is created, compiled and run by the enclave runner, driven only through the module's public
functions (create, compile, get_parameter_payloads, request compile, response decompile), on
the synthetic room of ab_rooms with its planted answer. A test file imports these tests and
gives the `room` fixture of its version (`room_fixture`); the room's graph runs once per
input within the file, later requests reuse what earlier ones computed. One file per version
lets the versions run on separate test workers."""
import csv
import hashlib
import io
import json

import pytest

import _pvl_py as m

from ab_rooms import (AGES, BROWSERS, BUYERS, GENDERS, LOOKALIKES, N_USERS, age, audiences_json, create_input,
                      datasets, gender, has_sport, topic, user)
from enclave_runner import EnclaveRunner, PermissionDenied, user_auth

import planted

SCOPE = "5c0e"
ROOM_ID = "0a0b"
PUBLISHER, ADVERTISER = "pub@x.io", "adv@x.io"
MODEL_QUALITY = "model-quality@korvantix.com"
# Who sends each request: the role whose view the request gives.
SENDERS = {
    "publishMatchingDataset": PUBLISHER, "publishSegmentsDataset": PUBLISHER,
    "publishDemographicsDataset": PUBLISHER, "publishEmbeddingsDataset": PUBLISHER,
    "publishAudiencesDataset": ADVERTISER, "publishAudiencesJson": ADVERTISER,
    "getAudienceUserListForAdvertiser": ADVERTISER, "getAudienceUserListForAdvertiserLal": ADVERTISER,
    "getAudienceUserListForPublisher": PUBLISHER, "getAudienceUserListForPublisherLal": PUBLISHER,
    "estimateAudienceSizeForAdvertiser": ADVERTISER, "estimateAudienceSizeForAdvertiserLal": ADVERTISER,
    "estimateAudienceSizeForPublisher": PUBLISHER, "estimateAudienceSizeForPublisherLal": PUBLISHER,
    "runCreateAudienceUserListLal": ADVERTISER, "getLookalikeAudienceStatistics": ADVERTISER,
    "getDataAttributes": ADVERTISER, "getAudiencesForAdvertiser": ADVERTISER,
    "getAudiencesForPublisher": PUBLISHER, "computeInsights": ADVERTISER,
    "retrieveModelQualityReport": MODEL_QUALITY, "computeOverlapStatistics": ADVERTISER,
}
# The leaf each publish request fills, and the dataset of ab_rooms it carries.
UPLOADS = {"publishMatchingDataset": "matching", "publishSegmentsDataset": "segments",
           "publishDemographicsDataset": "demographics", "publishEmbeddingsDataset": "embeddings",
           "publishAudiencesDataset": "audiences"}


def advertiser(audience_id, audience_type):
    return {"kind": "advertiser", "id": audience_id, "audience_type": audience_type}


def lookalike(audience_id, seed, reach, exclude_seed=True):
    return {"kind": "lookalike", "id": audience_id, "source_ref": seed, "reach": reach,
            "exclude_seed_audience": exclude_seed}


def rule_based(audience_id, source, filters=None, combine=None):
    return {"kind": "rulebased", "id": audience_id, "source_ref": source, "filters": filters, "combine": combine}


def any_of(attribute, *values):
    return {"boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": attribute,
                                              "values": list(values)}]}


# The advertiser's audiences, as a client keeps them.
AUDIENCES = [
    advertiser("buyers", "buyers"),
    advertiser("browsers", "browsers"),
    # Buyers who follow sport.
    rule_based("sporty_buyers", "buyers", filters=any_of("interest", "sport")),
    # Buyers who are also browsers, of the first age band.
    rule_based("young_buyers_browsing", "buyers", combine=[
        {"operator": "intersect", "source_ref": "browsers", "filters": any_of("age", "18-24")}]),
    # 30% of the 1,200 users who are no buyers: 360 users, the seed-like ones first.
    lookalike("like_buyers", "buyers", 30),
    # Women among the lookalike audience.
    rule_based("women_like_buyers", "like_buyers", filters=any_of("gender", "f")),
    # The buyers with their lookalike audience: the seed is in both parts of the request.
    rule_based("buyers_and_like_buyers", "buyers", combine=[{"operator": "union", "source_ref": "like_buyers"}]),
]
AUDIENCE_TEXTS = [json.dumps(a) for a in AUDIENCES]

# The planted answer, worked out from the rules that built the datasets.
EXPECTED = {
    "buyers": {user(i) for i in BUYERS},
    "browsers": {user(i) for i in BROWSERS},
    "sporty_buyers": {user(i) for i in BUYERS if has_sport(i)},
    "young_buyers_browsing": {user(i) for i in BUYERS if i in BROWSERS and age(i) == "18-24"},
    "like_buyers": {user(i) for i in LOOKALIKES if has_sport(i)},
    "women_like_buyers": {user(i) for i in LOOKALIKES if has_sport(i) and gender(i) == "f"},
    "buyers_and_like_buyers": {user(i) for i in BUYERS} | {user(i) for i in LOOKALIKES if has_sport(i)},
}


def payloads(target):
    return json.loads(m.get_parameter_payloads(target, AUDIENCE_TEXTS))


class Room:
    """One compiled room with its runner; `call` sends a request the way a client does."""

    def __init__(self, version, work_dir):
        self.version = version
        document = m.create_ab_media_dcr_serialized(create_input(version, enableAdvertiserAudienceDownload=True))
        self.runner = EnclaveRunner(m.compile_ab_media_dcr_serialized(document), work_dir)
        # Each data owner publishes its datasets with the room's own publish requests; the
        # advertiser also the stored audiences.
        files = datasets()
        for tag, leaf in UPLOADS.items():
            self.publish(tag, files[leaf])
        self.publish("publishAudiencesJson", audiences_json(AUDIENCES))

    def publish(self, tag, content, sender=None):
        text = json.dumps({tag: {"scopeIdHex": SCOPE, "encryptionKeyHex": "", "dataRoomIdHex": ROOM_ID,
                                 "datasetHashHex": hashlib.sha256(content).hexdigest()}})
        self.runner.publish(m.compile_ab_media_request_serialized(text, user_auth(sender or SENDERS[tag])), content)

    def call(self, kind, target=None, check=True, sender=None):
        """Sends request `kind` as its sender (or `sender`), for the audience `target`."""
        body = {"scopeIdHex": SCOPE, "dataRoomIdHex": ROOM_ID}
        if target is not None:
            parts = payloads(target)
            body["generateAudience"] = parts["generate"]
            if parts["lal"] is not None:
                body["lalAudience"] = parts["lal"]
        request_text = json.dumps({kind: body})
        auth = user_auth(sender or SENDERS[kind])
        execution = self.runner.execute(m.compile_ab_media_request_serialized(request_text, auth), check=check)
        answer = json.loads(m.decompile_ab_media_response_serialized(request_text, execution.response))[kind]
        assert answer["computeNodeName"] == execution.node
        return execution.result


def user_list(result):
    rows = list(csv.reader(io.StringIO(result.text("activated_audience.csv"))))
    assert rows[0] == ["user_id"]
    return [row[0] for row in rows[1:]]


def room_fixture(version):
    """The module-scoped `room` fixture of a test file for the compute version."""

    @pytest.fixture(scope="module")
    def room(tmp_path_factory, spark):
        built = Room(version, tmp_path_factory.mktemp(f"ab_v{version}"))
        yield built
        print(f"\nNodes of the AB media v{version} room, in the order they ran:\n{built.runner.timings()}")

    return room


def is_lookalike_based(target):
    return m.does_audience_depend_on_lookalike_audience(target, AUDIENCE_TEXTS)


def clear_of_minimum(target) -> str:
    """"above" or "below" where the target's users are clear of the minimum audience size by
    the noise bound, "near" otherwise."""
    size = len(EXPECTED[target])
    if size - planted.NOISE_BOUND >= planted.MINIMUM_GROUP:
        return "above"
    # Below: six noise scales under the minimum, which the noise of a size reaches about once
    # in a thousand secrets (the flows' secrets are fixed, so the outcome is too).
    return "below" if size <= planted.MINIMUM_GROUP - 60 else "near"


# Lists clear of the minimum audience size on either side: those above are always handed out,
# those below (17 young buyers browsing, 90 women like buyers) to no role, whatever the noise of
# their size.
LISTED = [target for target in EXPECTED if clear_of_minimum(target) != "near"]
SMALL_LISTS = {target for target in EXPECTED if clear_of_minimum(target) == "below"}
TOO_SMALL = "The audience is too small to create or hand out a user list"


@pytest.mark.parametrize("target", LISTED)
def test_user_lists_hold_the_planted_audiences(room, target):
    suffix = "Lal" if is_lookalike_based(target) else ""
    if target in SMALL_LISTS:
        for kind in (f"getAudienceUserListForAdvertiser{suffix}", f"getAudienceUserListForPublisher{suffix}"):
            result = room.call(kind, target, check=False)
            assert (result.code, result.safe_error) == (1, TOO_SMALL), kind
        return
    users = user_list(room.call(f"getAudienceUserListForAdvertiser{suffix}", target))
    assert users == sorted(EXPECTED[target])
    # The publisher gets the same users of a published audience.
    assert user_list(room.call(f"getAudienceUserListForPublisher{suffix}", target)) == users


def assert_noisy_size(size, target):
    """A size estimate as the privacy rule gives it: the noisy count of the list's users rounded
    to hundreds, or null where the noise may bring it below the minimum audience size."""
    assert size["target_ref"] == target
    figure = size["audience_size"]
    assert figure is None or figure % 100 == 0
    planted.assert_noisy(figure, len(EXPECTED[target]), minimum=planted.MINIMUM_GROUP, what=f"size of {target}")


@pytest.mark.parametrize("target", ["sporty_buyers", "like_buyers", "young_buyers_browsing", "women_like_buyers"])
def test_audience_sizes_are_rounded_counts(room, target):
    suffix = "Lal" if is_lookalike_based(target) else ""
    result = room.call(f"estimateAudienceSizeForAdvertiser{suffix}", target, check=False)
    # The estimate reads the audience's list, which is never created under the minimum, and is
    # created near it only where the draw of its size reaches it.
    if target in SMALL_LISTS or (clear_of_minimum(target) == "near" and result.code != 0):
        assert (result.code, result.safe_error) == (1, TOO_SMALL)
        return
    assert result.ok, result.log
    assert_noisy_size(result.json("audience_size.json"), target)


def test_lookalike_ranks_the_seed_like_users_first(room):
    import pandas as pd

    room.call("runCreateAudienceUserListLal", "like_buyers")
    # The training data holds the uploaded embedding beside the one-hot attributes.
    training = json.loads(room.runner.latest["prepare_user_data"].text("training_data.json"))
    assert training["dense_columns"] == ["e0"]
    frame = pd.read_parquet(room.runner.latest["score_users"].path("scored_users.parquet"))
    assert set(frame.loc[frame["is_seed"], "user_id"]) == EXPECTED["buyers"]
    others = frame[~frame["is_seed"]].sort_values(["score", "user_id"], ascending=[False, True])
    planted = EXPECTED["like_buyers"]
    assert set(others["user_id"].head(len(planted))) == planted
    statistics = room.call("getLookalikeAudienceStatistics", "like_buyers").json("lookalike_audience_statistics.json")
    # Held-out buyers against users who are no buyers: sport tells them apart as in the model
    # quality below, so the area under the curve is near 0.80.
    assert 0.6 < statistics["auc"] <= 1.0


def test_data_attributes_list_the_planted_values(room):
    attributes = room.call("getDataAttributes").json("data_attributes.json")
    assert attributes == {"attributes": [{"attribute": "interest", "values": ["news", "sport", "weather"]},
                                         {"attribute": "age", "values": list(AGES)},
                                         {"attribute": "gender", "values": list(GENDERS)}]}


def test_audience_lists_of_advertiser_and_publisher(room):
    stored = json.loads(audiences_json(AUDIENCES))
    assert room.call("getAudiencesForAdvertiser").json("audiences.json") == stored
    # Every stored audience is published, so the publisher sees them all.
    assert room.call("getAudiencesForPublisher").json("audiences.json")["audiences"] == stored["audiences"]


@pytest.mark.parametrize("target", ["buyers", "like_buyers"])
def test_publisher_sizes_are_rounded_counts(room, target):
    suffix = "Lal" if is_lookalike_based(target) else ""
    size = room.call(f"estimateAudienceSizeForPublisher{suffix}", target).json("audience_size.json")
    assert_noisy_size(size, target)
    # The publisher and the advertiser see the same figure of one list.
    advertiser_size = room.call(f"estimateAudienceSizeForAdvertiser{suffix}", target).json("audience_size.json")
    assert advertiser_size == size


def rows_by_value(aggregation):
    return {row[0]: dict(zip(aggregation["columns"], row)) for row in aggregation["rows"]}


def attribute_truths(users, column: str) -> dict:
    """The users of each value of one attribute among `users` (indices)."""
    values = {"interest": lambda i: (["sport"] if has_sport(i) else []) + [topic(i)], "age": lambda i: [age(i)],
              "gender": lambda i: [gender(i)]}[column]
    truths = {}
    for i in users:
        for value in values(i):
            truths[value] = truths.get(value, 0) + 1
    return truths


AUDIENCE_USERS = {"buyers": BUYERS, "browsers": BROWSERS}
# The least count of a shown insights row.
MIN_INSIGHTS_ROW = 50


def test_insights_show_the_planted_segment(room):
    # 360 of the 400 buyers follow sport, against 360 of the other 1,200 users: the segment
    # with the highest affinity. Counts carry noise and are rounded to tens; each row of one
    # attribute is compared with its own count, and the counts of a flow are judged together.
    ledger = planted.NoiseLedger()
    for secret in planted.SECRETS:
        with room.runner.environment(RESULT_HASH_HASH=secret):
            insights = room.call("computeInsights").json("segments.json")
        assert insights["total_publisher"] == N_USERS
        by_type = {}
        for audience in insights["audiences"]:
            for aggregation in audience["aggregations"]:
                columns = [a["column"] for a in aggregation["aggregation"]]
                if len(columns) == 1:
                    by_type.setdefault(audience["audience_type"], {})[columns[0]] = rows_by_value(aggregation)
        assert set(by_type) == set(AUDIENCE_USERS), secret[:8]
        for audience_type, users in AUDIENCE_USERS.items():
            for column, rows in by_type[audience_type].items():
                truths = attribute_truths(users, column)
                counts = {value: row["count_users_overlap"] for value, row in rows.items()}
                assert all(count % 10 == 0 for count in counts.values()), counts
                truths.update({value: 0 for value in counts if value not in truths})
                rounded = {value: round(truth, -1) for value, truth in truths.items()}
                planted.assert_entries(counts, rounded, MIN_INSIGHTS_ROW, f"{audience_type} by {column}",
                                       ledger=ledger, secret=secret)
        buyers = by_type["buyers"]["interest"]
        assert max(buyers, key=lambda value: buyers[value]["affinity_ratio"]) == "sport", secret[:8]
    ledger.assert_noisy(*[f"{t} by {c}" for t in AUDIENCE_USERS for c in ("interest", "age", "gender")], least=2)


def test_model_quality_of_the_audience_types(room):
    report = room.call("retrieveModelQualityReport").json("model_quality.json")
    # Every type is listed. A fifth of the users are held out, by a draw keyed with the secret:
    # about 40 buyers and 54 browsers, far under the minimum audience size, so no quality figure
    # of either type is shown (a curve over so few would give back their number).
    assert report["XGB"] == {"buyers": None, "browsers": None}


# (request, its audience, the role it belongs to, another role that asks for it, the node)
FOREIGN_REQUESTS = [
    ("getAudienceUserListForPublisher", "buyers", PUBLISHER, ADVERTISER, "get_audience_user_list_for_publisher"),
    ("getAudienceUserListForAdvertiser", "buyers", ADVERTISER, PUBLISHER, "get_audience_user_list_for_advertiser"),
    ("getAudienceUserListForPublisherLal", "like_buyers", PUBLISHER, ADVERTISER,
     "get_audience_user_list_for_publisher_lal"),
    ("getAudienceUserListForAdvertiserLal", "like_buyers", ADVERTISER, PUBLISHER,
     "get_audience_user_list_for_advertiser_lal"),
    ("estimateAudienceSizeForAdvertiser", "sporty_buyers", ADVERTISER, PUBLISHER,
     "estimate_audience_size_for_advertiser"),
    ("getAudiencesForPublisher", None, PUBLISHER, ADVERTISER, "get_audiences_for_publisher"),
    ("retrieveModelQualityReport", None, MODEL_QUALITY, ADVERTISER, "retrieve_model_quality_report"),
    ("retrieveModelQualityReport", None, MODEL_QUALITY, PUBLISHER, "retrieve_model_quality_report"),
    ("computeInsights", None, ADVERTISER, MODEL_QUALITY, "compute_insights"),
    ("computeOverlapStatistics", None, ADVERTISER, MODEL_QUALITY, "compute_overlap_statistics"),
    ("estimateAudienceSizeForAdvertiserLal", "like_buyers", ADVERTISER, PUBLISHER,
     "estimate_audience_size_for_advertiser_lal"),
    ("estimateAudienceSizeForPublisher", "buyers", PUBLISHER, ADVERTISER, "estimate_audience_size_for_publisher"),
    ("estimateAudienceSizeForPublisherLal", "like_buyers", PUBLISHER, ADVERTISER,
     "estimate_audience_size_for_publisher_lal"),
    ("runCreateAudienceUserListLal", "like_buyers", ADVERTISER, PUBLISHER, "run_create_audience_user_list_lal"),
    ("getLookalikeAudienceStatistics", "like_buyers", ADVERTISER, MODEL_QUALITY,
     "get_lookalike_audience_statistics_id"),
    ("getDataAttributes", None, ADVERTISER, PUBLISHER, "get_data_attributes"),
    ("getAudiencesForAdvertiser", None, ADVERTISER, PUBLISHER, "get_audiences_for_advertiser"),
]


def test_every_computation_is_in_the_refused_table():
    """A request left out of the table would have its grants unchecked."""
    computations = {tag for tag in SENDERS if not tag.startswith("publish")}
    assert computations == {case[0] for case in FOREIGN_REQUESTS}


@pytest.mark.parametrize("kind, target, owner, other, node", FOREIGN_REQUESTS,
                         ids=[f"{c[0]}-{c[3]}" for c in FOREIGN_REQUESTS])
def test_a_request_for_another_roles_node_is_refused(room, kind, target, owner, other, node):
    with pytest.raises(PermissionDenied) as refused:
        room.call(kind, target, sender=other)
    assert (refused.value.user, refused.value.node, refused.value.operation) == (other, node, "run")
    result = room.call(kind, target, sender=owner)
    if kind.startswith("getAudienceUserList"):
        assert user_list(result) == sorted(EXPECTED[target])
    assert result.ok


def test_only_the_data_owner_publishes_a_dataset(room):
    for tag, sender in (("publishMatchingDataset", ADVERTISER), ("publishMatchingDataset", "agency@x.io"),
                        ("publishAudiencesDataset", PUBLISHER), ("publishAudiencesJson", PUBLISHER)):
        with pytest.raises(PermissionDenied) as refused:
            room.publish(tag, b"", sender=sender)
        assert (refused.value.user, refused.value.operation) == (sender, "publish")
    assert room.runner.datasets["matching"] == datasets()["matching"]
