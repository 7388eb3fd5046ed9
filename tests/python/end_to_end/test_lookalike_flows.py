"""Lookalike media rooms run end to end: data room v2 (package 0.3.0) and compute v3, from the
upload of the datasets to the user list of an activated audience, through the module's own
create, compile, request and response functions only."""
import json
from collections import Counter

import pytest

import _pvl_py as m
import planted
from enclave_runner import PermissionDenied
from flows import ADVERTISER, MODEL_QUALITY, PUBLISHER, SENDERS, MediaRoomFlow
from gateway import csv_column
from rate_steps import rounded_to

DRIVER = {"id": "driver", "attestationProtoBase64": "AA==", "workerProtocol": 1}
PYTHON = {"id": "python", "attestationProtoBase64": "AA==", "workerProtocol": 2}
PARTICIPANTS = {"mainPublisherEmail": "pub@x", "mainAdvertiserEmail": "adv@x", "publisherEmails": ["pub@x"],
                "advertiserEmails": ["adv@x"], "observerEmails": [], "agencyEmails": []}
ACTIVATED = {
    "advertiser_manifest_hash": "f00d",
    "activated_audiences": [
        {"audience_type": "shoes", "reach": 10, "is_published": True},
        {"audience_type": "books", "reach": 10, "is_published": False},
    ],
}
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}
# Besides the planted audiences, the advertiser uploads "premium": the premium users outside the
# youngest age band (a signal the features carry) and every eleventh user (which they do not),
# 971 users. A fifth of them held out, about 195, is enough for their model quality to be
# shown, and the curve has points between its ends.
PREMIUM = [i for i in range(planted.NUM_USERS) if (i % 4 == 1 and i % 3 != 0) or i % 11 == 0]
AUDIENCES = planted.audience_rows() + [(planted.matching_id(i), "premium") for i in PREMIUM]
ADVERTISER_ROWS = dict(planted.ADVERTISER_ROWS, premium=len(PREMIUM))
OVERLAP = dict(planted.OVERLAP, premium=len(PREMIUM))
# The fewest matched users (noisy) of a shown row of the insights, of an audience's size and
# overlap and of a shown model quality's held-out seed users and other held-out users.
ROW_MINIMUM, AUDIENCE_MINIMUM, QUALITY_MINIMUM = 100, 150, 150
# An account that is no participant of the lookalike rooms.
OUTSIDER = MODEL_QUALITY


def create_input(version: str) -> dict:
    if version == "room-v2":
        return {"v2": {"id": "lal-2", "name": "Lookalike", **PARTICIPANTS, "enableDownloadByPublisher": True,
                       "enableDownloadByAdvertiser": False, "enableDownloadByAgency": False,
                       "enableOverlapInsights": True, "enableAuditLogRetrieval": False,
                       "enableDevComputations": False, "authenticationRootCertificatePem": "ROOT PEM",
                       "driverEnclaveSpecification": DRIVER, "pythonEnclaveSpecification": PYTHON,
                       "matchingIdFormat": "STRING", "hashMatchingIdWith": None}}
    return {"v3": {"v3": {"id": "lal-3", "name": "Lookalike", **PARTICIPANTS, "enableAuditLogRetrieval": False,
                          "enableDevComputations": False, "enableDebugMode": False, "modelEvaluation": EVALUATION,
                          "enableRateLimitingOnPublishDataset": None, "rateLimitPublishDataWindowSeconds": None,
                          "rateLimitPublishDataNumPerWindow": None, "authenticationRootCertificatePem": "ROOT PEM",
                          "driverEnclaveSpecification": DRIVER, "pythonEnclaveSpecification": PYTHON,
                          "matchingIdFormat": "STRING", "hashMatchingIdWith": None}}}


@pytest.fixture(scope="module", params=["room-v2", "compute-v3"])
def room(request, tmp_path_factory):
    document = json.loads(m.create_lookalike_media_data_room_serialized(json.dumps(create_input(request.param))))
    flow = MediaRoomFlow("lookalike_media", document, tmp_path_factory.mktemp(request.param), request.param)
    flow.publish_media_datasets(audiences=planted.csv_bytes(AUDIENCES))
    gateway = flow.gateway
    flow.results = {"report": gateway.compute("ingestAudiencesReport").json("report.json")}
    gateway.publish_dataset("publishActivatedAudiencesConfig", json.dumps(ACTIVATED).encode())
    flow.results["sizes"] = gateway.compute("computeAudienceSizes").json("audience_sizes.json")
    flow.results["views"] = {tag: gateway.compute(tag).json("activated_audiences.json")
                             for tag in ("viewActivatedAudiences", "viewPublishedActivatedAudiences")}
    if request.param == "compute-v3":
        flow.results["quality"] = gateway.compute("retrieveModelQualityReport")
    # The noisy computations once per noise secret: package 0.3.0 draws noise too (its counts
    # noisy, then rounded to the nearest hundred), so its expectations hold under every secret.
    flow.noisy = {}
    for secret in planted.SECRETS:
        with flow.runner.environment(RESULT_HASH_HASH=secret):
            insights = gateway.compute("calculateOverlapInsights")
            flow.noisy[secret] = {
                "overlap": insights.json("overlap.json"),
                "insights": insights.json("segments.json"),
                "modelled": gateway.compute("calculateModelledAudienceInsights").json("segments.json"),
                "modelled_view": gateway.compute("calculateModelledAudienceInsightsView").json("segments.json"),
            }
    return flow


def test_ingestion_report_counts_the_uploaded_rows(room):
    assert room.results["report"] == {"audiences": {
        "num_ingested_rows": sum(ADVERTISER_ROWS.values()), "num_deduplicated_rows": planted.REPEATED_ROWS,
        "rows_with_empty_id": 0, "memberships_dropped_per_type": dict.fromkeys(sorted(ADVERTISER_ROWS), 0)}}


def by_type(entries, figure: str) -> dict:
    figures = {e["audience_type"]: e[figure] for e in entries}
    assert len(figures) == len(entries), f"{figure}: a type listed twice"
    return figures


def test_overlap_matches_the_planted_audiences(room):
    ledger = planted.NoiseLedger()
    for secret, results in room.noisy.items():
        statistics = results["overlap"]["overlap_statistics"]
        advertiser, overlap = by_type(statistics, "advertiser_size"), by_type(statistics, "overlap_size")
        if room.version == "room-v2":
            # Package 0.3.0 hides a noisy count below the minimum, then rounds it to the nearest
            # hundred: a shown figure is a hundred's multiple within the noise's bound and half a
            # hundred of its truth, whatever the secret.
            for what, figures, truths in (("overlap", overlap, OVERLAP), ("advertiser size", advertiser,
                                                                          ADVERTISER_ROWS)):
                assert set(figures) == set(truths), what
                for audience_type, figure in figures.items():
                    assert figure % 100 == 0, (what, audience_type, figure)
                    planted.assert_noisy(figure, truths[audience_type], planted.MINIMUM_GROUP,
                                         f"{what} {audience_type} with secret {secret[:8]}", slack=50)
            continue
        planted.assert_entries(overlap, OVERLAP, planted.MINIMUM_GROUP, "overlap", ledger=ledger, secret=secret)
        planted.assert_entries(advertiser, ADVERTISER_ROWS, planted.MINIMUM_GROUP, "advertiser size",
                               ledger=ledger, secret=secret)
        assert all(figure == 0 or figure >= AUDIENCE_MINIMUM for figure in [*overlap.values(), *advertiser.values()])
    if room.version != "room-v2":
        ledger.assert_noisy("overlap", "advertiser size")


# The matched users of each audience type per segment (the other segments hold none of them).
INTEREST_TRUTHS = {"shoes": {"sports": 320}, "books": {"books": 400, "premium": 200},
                   "premium": dict(Counter(segment for i in PREMIUM for segment in planted.segments_of(i)))}
# A noisy count (Laplace, scale 5) lies within this of its truth but about once in 10^5 draws.
COUNT_BOUND = 60


def test_insights_rows_are_noisy_and_shown_from_the_minimum(room):
    """Compute v3's insights of the advertiser's audiences, per segment: every row shown holds
    at least 100 matched users (noisy) and lies within the noise's bound of its truth, a
    segment's row far above the minimum is shown and one of nobody is not, and the rows carry
    noise (not all of them their truths, nor the same under both secrets). The audience whose
    overlap is hidden shows no rows."""
    if room.version != "compute-v3":
        pytest.skip("package 0.3.0 rounds the rows' counts to the nearest hundred")
    ledger = planted.NoiseLedger()
    for secret, results in room.noisy.items():
        rows = {}
        for audience in results["insights"]["audiences"]:
            [interest] = [a for a in audience["aggregations"] if [c["column"] for c in a["aggregation"]] == ["interest"]]
            index = interest["columns"].index("count_users_overlap")
            rows[audience["audience_type"]] = {row[0]: row[index] for row in interest["rows"]}
        assert sorted(rows) == sorted(OVERLAP) and rows["gloves"] == {}
        for audience_type, truths in INTEREST_TRUTHS.items():
            for segment in planted.SEGMENTS + ["premium"]:
                truth, count = truths.get(segment, 0), rows[audience_type].get(segment)
                if count is None:
                    assert truth < ROW_MINIMUM + COUNT_BOUND, (audience_type, segment, secret[:8])
                    continue
                assert count >= ROW_MINIMUM and abs(count - truth) <= COUNT_BOUND, (audience_type, segment, count)
                ledger.add("insights rows", secret, (audience_type, segment), count, truth)
    ledger.assert_noisy("insights rows")


def test_audience_sizes_follow_the_reach(room):
    sizes = {}
    for entry in room.results["sizes"]["audience_sizes"]:
        # Package 0.3.0 writes one entry per (type, reach), compute v3 one list per type.
        for size in entry.get("audience_sizes", [entry]):
            sizes.setdefault(entry["audience_type"], {})[size["reach"]] = size["size"]
    assert sorted(sizes) == ["books", "premium", "shoes"]
    for by_reach in sizes.values():
        # A reach of r percent of the 4,000 scored users.
        assert by_reach == {r: planted.NUM_USERS * r // 100 for r in range(1, 31)}


def test_model_quality_is_shown_by_the_rules(room):
    """Every audience with a model is listed with its scorer. The seeds of 320 and 400 users hold
    too few held-out users (a fifth) for rounded rates to hide their counts: their quality is
    hidden. The premium seed's (about 195 held-out seed users, 605 others) is shown, its
    true-positive rates rounded to fiftieths (hundredths need 250 noisy held-out seed users:
    200 and ten noise scales) and its false-positive rates to hundredths, over at most 101 points from (0, 0)
    to (1, 1) (the package tests check shown figures against scikit-learn)."""
    if room.version != "compute-v3":
        pytest.skip("rooms before compute v3 report no model quality")
    report = room.results["quality"].json("model_quality_report.json")
    hidden = {"auc": None, "fpr": [], "tpr": []}
    assert sorted(a["audience_type"] for a in report["audiences"]) == sorted(OVERLAP)
    for audience in report["audiences"]:
        curves = [audience["post_scope_merge"]["ROC_CURVE"]]
        curves += [scope["ROC_CURVE"] for scope in audience["pre_scope_merge"].values()]
        assert all(scope["model_name"] for scope in audience["pre_scope_merge"].values())
        if audience["audience_type"] != "premium":
            assert curves == [hidden] * len(curves), audience["audience_type"]
            continue
        for curve in curves:
            assert curve["auc"] is not None and 2 <= len(curve["fpr"]) == len(curve["tpr"]) <= 101
            assert (curve["fpr"][0], curve["tpr"][0], curve["fpr"][-1], curve["tpr"][-1]) == (0.0, 0.0, 1.0, 1.0)
            assert rounded_to(curve["tpr"], curve["tpr"], 0.02) and rounded_to(curve["fpr"], curve["fpr"], 0.01)
            assert rounded_to([curve["auc"]], [curve["auc"]], 0.01)


def test_publisher_downloads_the_published_lookalike_audience(room):
    result = room.gateway.compute("getLookalikeAudience", requestedAudience={"audienceType": "shoes", "reach": 10})
    # Reach 10 of 4,000 users: 400 users, the seed among them; the model ranks the sports
    # users the seed was drawn from first, so they are exactly the 400 sports users.
    assert sorted(csv_column(result.path("audience_users.csv"))) == sorted(planted.SPORTS)


def modelled_interest(insights, column: str = "share_in_overlap"):
    rows = {}
    for audience in insights["audiences"]:
        [interest] = [a for a in audience["aggregations"] if [c["column"] for c in a["aggregation"]] == ["interest"]]
        index = interest["columns"].index(column)
        rows[(audience["audience_type"], audience["reach"])] = {row[0]: row[index] for row in interest["rows"]}
    return rows


# Reach 10 of 4,000 users: each modelled audience is the 400 users of its segment; a
# quarter of the users carry "premium" besides, half of the books users and no sports user.
MODELLED_TRUTHS = {"shoes": {"sports": 400}, "books": {"books": 400, "premium": 200}}


def test_modelled_audiences_lie_in_the_planted_segments(room):
    segments = {"shoes": "sports", "books": "books"}
    ledger = planted.NoiseLedger()
    for secret, results in room.noisy.items():
        shares = modelled_interest(results["modelled"])
        assert sorted(shares) == [("books", 10.0), ("shoes", 10.0)]
        counts = modelled_interest(results["modelled"], "count_users_overlap")
        for (audience_type, reach), by_interest in shares.items():
            segment = segments[audience_type]
            if room.version == "room-v2":
                # Package 0.3.0 publishes exact shares.
                assert by_interest[segment] == 1.0
                continue
            # Compute v3 adds noise to the counts: each row's count is its noisy truth, the
            # segment's far above the minimum, and its share the highest.
            truths = dict.fromkeys(planted.SEGMENTS + ["premium"], 0)
            truths.update(MODELLED_TRUTHS[audience_type])
            planted.assert_entries(counts[(audience_type, reach)], truths, planted.MINIMUM_GROUP,
                                   f"modelled {audience_type}", ledger=ledger, secret=secret)
            assert max(by_interest, key=by_interest.get) == segment, (audience_type, secret[:8])
        # The publisher's view holds the published audience only.
        assert modelled_interest(results["modelled_view"]) == {("shoes", 10.0): shares[("shoes", 10.0)]}
    if room.version != "room-v2":
        ledger.assert_noisy("modelled shoes", "modelled books", least=2)


def test_activated_audience_views(room):
    views = room.results["views"]
    assert views["viewActivatedAudiences"] == ACTIVATED
    assert views["viewPublishedActivatedAudiences"] == {
        "advertiser_manifest_hash": "f00d", "activated_audiences": ACTIVATED["activated_audiences"][:1]}


def test_unpublished_audiences_are_refused(room):
    result = room.gateway.compute("getLookalikeAudience", check=False,
                                  requestedAudience={"audienceType": "books", "reach": 10})
    assert (result.name, result.ok) == ("get_lookalike_audience", False)
    assert result.safe_error == "The requested (audience, reach) is not in the list of published audiences"


# Gateway.refused_then_granted cases: (request, its fields, the role it belongs to, another
# role that asks for it, the node, the operation refused)
FOREIGN_REQUESTS = [
    ("getLookalikeAudience", {"requestedAudience": {"audienceType": "shoes", "reach": 10}}, PUBLISHER, ADVERTISER,
     "get_lookalike_audience", "run"),
    ("viewActivatedAudiences", {}, ADVERTISER, PUBLISHER, "view_activated_audiences", "run"),
    ("calculateModelledAudienceInsights", {}, ADVERTISER, PUBLISHER, "modelled_audience_insights", "run"),
    ("calculateModelledAudienceInsightsView", {}, PUBLISHER, ADVERTISER, "modelled_audience_insights_view", "run"),
    # The publisher may start the audience sizes but not read them.
    ("computeAudienceSizes", {}, ADVERTISER, PUBLISHER, "compute_audience_sizes", "read"),
    ("ingestAudiencesReport", {}, ADVERTISER, PUBLISHER, "ingest_audiences_report", "run"),
    ("viewPublishedActivatedAudiences", {}, PUBLISHER, ADVERTISER, "view_published_activated_audiences", "run"),
    # Both participants read the overlap and, from compute v3 on, the model quality; nobody else.
    ("calculateOverlapInsights", {}, ADVERTISER, OUTSIDER, "consentless_overlap_insights", "run"),
    ("retrieveModelQualityReport", {}, PUBLISHER, OUTSIDER, "retrieve_model_quality_report", "run"),
]


@pytest.mark.parametrize("case", FOREIGN_REQUESTS, ids=[case[0] for case in FOREIGN_REQUESTS])
def test_a_request_for_another_roles_node_is_refused(room, case):
    if case[0] == "retrieveModelQualityReport" and room.version == "room-v2":
        pytest.skip("rooms before compute v3 report no model quality")
    room.gateway.refused_then_granted(*case)


def test_every_computation_is_in_the_refused_table():
    """A request left out of the table would have its grants unchecked."""
    computations = {tag for tag in SENDERS["lookalike_media"] if not tag.startswith("publish")}
    assert computations == {case[0] for case in FOREIGN_REQUESTS}


def test_only_the_data_owner_publishes_a_dataset(room):
    with pytest.raises(PermissionDenied) as refused:
        room.gateway.publish_dataset("publishActivatedAudiencesConfig", json.dumps(ACTIVATED).encode(),
                                     sender=PUBLISHER)
    assert (refused.value.user, refused.value.node, refused.value.operation) == (
        PUBLISHER, "activated_audiences.json", "publish")
