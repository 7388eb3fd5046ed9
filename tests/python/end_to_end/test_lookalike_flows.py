"""Lookalike media rooms run end to end: data room v2 (package 0.3.0) and compute v3, from the
upload of the datasets to the user list of an activated audience, through the module's own
create, compile, request and response functions only."""
import json

import pytest

import _pvl_py as m
import planted
from enclave_runner import PermissionDenied
from flows import ADVERTISER, MODEL_QUALITY, PUBLISHER, SENDERS, MediaRoomFlow
from gateway import csv_column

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
    flow.publish_media_datasets()
    gateway = flow.gateway
    flow.results = {"report": gateway.compute("ingestAudiencesReport").json("report.json")}
    gateway.publish_dataset("publishActivatedAudiencesConfig", json.dumps(ACTIVATED).encode())
    flow.results["sizes"] = gateway.compute("computeAudienceSizes").json("audience_sizes.json")
    flow.results["views"] = {tag: gateway.compute(tag).json("activated_audiences.json")
                             for tag in ("viewActivatedAudiences", "viewPublishedActivatedAudiences")}
    if request.param == "compute-v3":
        flow.results["quality"] = gateway.compute("retrieveModelQualityReport")
    # The noisy computations once per noise secret; package 0.3.0 draws no noise.
    flow.noisy = {}
    for secret in planted.SECRETS if request.param == "compute-v3" else planted.SECRETS[:1]:
        with flow.runner.environment(RESULT_HASH_HASH=secret):
            flow.noisy[secret] = {
                "overlap": gateway.compute("calculateOverlapInsights").json("overlap.json"),
                "modelled": gateway.compute("calculateModelledAudienceInsights").json("segments.json"),
                "modelled_view": gateway.compute("calculateModelledAudienceInsightsView").json("segments.json"),
            }
    return flow


def test_ingestion_report_counts_the_uploaded_rows(room):
    assert room.results["report"] == {"audiences": {
        "num_ingested_rows": sum(planted.ADVERTISER_ROWS.values()), "num_deduplicated_rows": planted.REPEATED_ROWS}}


def nearest_hundred(count: int) -> int:
    return (count + 50) // 100 * 100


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
            # Package 0.3.0 rounds published counts to the nearest hundred.
            assert set(overlap) == set(planted.OVERLAP)
            assert advertiser == {t: nearest_hundred(n) for t, n in planted.ADVERTISER_ROWS.items()}
            assert overlap == {t: nearest_hundred(n) for t, n in planted.OVERLAP.items()}
            continue
        planted.assert_entries(overlap, planted.OVERLAP, planted.MINIMUM_GROUP, "overlap", ledger=ledger,
                               secret=secret)
        planted.assert_entries(advertiser, planted.ADVERTISER_ROWS, planted.MINIMUM_GROUP, "advertiser size",
                               ledger=ledger, secret=secret)
    if room.version != "room-v2":
        ledger.assert_noisy("overlap", "advertiser size")


def test_audience_sizes_follow_the_reach(room):
    sizes = {}
    for entry in room.results["sizes"]["audience_sizes"]:
        # Package 0.3.0 writes one entry per (type, reach), compute v3 one list per type.
        for size in entry.get("audience_sizes", [entry]):
            sizes.setdefault(entry["audience_type"], {})[size["reach"]] = size["size"]
    assert sorted(sizes) == ["books", "shoes"]
    for by_reach in sizes.values():
        # A reach of r percent of the 2,000 scored users.
        assert by_reach == {r: planted.NUM_USERS * r // 100 for r in range(1, 31)}


def test_model_quality_of_small_held_out_seeds_is_hidden(room):
    """The seeds here hold 320 and 400 users, so their held-out users (a fifth) are too few for
    rounded rates to hide their counts: every audience is listed with its scorer and every
    quality figure hidden (the package tests check shown figures against scikit-learn)."""
    if room.version != "compute-v3":
        pytest.skip("rooms before compute v3 report no model quality")
    report = room.results["quality"].json("model_quality_report.json")
    hidden = {"auc": None, "fpr": [], "tpr": []}
    assert sorted(a["audience_type"] for a in report["audiences"]) == sorted(planted.OVERLAP)
    for audience in report["audiences"]:
        assert audience["post_scope_merge"]["ROC_CURVE"] == hidden
        assert all(scope["model_name"] and scope["ROC_CURVE"] == hidden
                   for scope in audience["pre_scope_merge"].values())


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
