"""Lookalike media rooms run end to end: data room v2 (package 0.3.0) and compute v3, from the
upload of the datasets to the user list of an activated audience, through the module's own
create, compile, request and response functions only."""
import json

import pytest

import _pvl_py as m
import planted
from flows import MediaRoomFlow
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
NOISE = 60
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}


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
    flow.results = {
        "report": gateway.compute("ingestAudiencesReport").json("report.json"),
        "overlap": gateway.compute("calculateOverlapInsights").json("overlap.json"),
    }
    gateway.publish_dataset("publishActivatedAudiencesConfig", json.dumps(ACTIVATED).encode())
    flow.results["sizes"] = gateway.compute("computeAudienceSizes").json("audience_sizes.json")
    flow.results["modelled"] = gateway.compute("calculateModelledAudienceInsights").json("segments.json")
    flow.results["modelled_view"] = gateway.compute("calculateModelledAudienceInsightsView").json("segments.json")
    flow.results["views"] = {tag: gateway.compute(tag).json("activated_audiences.json")
                             for tag in ("viewActivatedAudiences", "viewPublishedActivatedAudiences")}
    if request.param == "compute-v3":
        flow.results["quality"] = gateway.compute("retrieveModelQualityReport")
    return flow


def test_ingestion_report_counts_the_uploaded_rows(room):
    assert room.results["report"] == {"audiences": {
        "num_ingested_rows": sum(planted.ADVERTISER_ROWS.values()), "num_deduplicated_rows": planted.REPEATED_ROWS}}


def nearest_hundred(count: int) -> int:
    return (count + 50) // 100 * 100


def test_overlap_matches_the_planted_audiences(room):
    statistics = {e["audience_type"]: (e["advertiser_size"], e["overlap_size"])
                  for e in room.results["overlap"]["overlap_statistics"]}
    assert sorted(statistics) == ["books", "shoes"]
    for audience_type, (advertiser_size, overlap_size) in statistics.items():
        advertiser, overlap = planted.ADVERTISER_ROWS[audience_type], planted.OVERLAP[audience_type]
        if room.version == "room-v2":
            # Package 0.3.0 rounds published counts to the nearest hundred.
            assert (advertiser_size, overlap_size) == (nearest_hundred(advertiser), nearest_hundred(overlap))
        else:
            assert abs(advertiser_size - advertiser) < NOISE and abs(overlap_size - overlap) < NOISE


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


def test_model_quality_shows_the_planted_signal(room):
    if room.version != "compute-v3":
        pytest.skip("rooms before compute v3 report no model quality")
    report = room.results["quality"].json("model_quality_report.json")
    auc = {a["audience_type"]: a["post_scope_merge"]["ROC_CURVE"]["auc"] for a in report["audiences"]}
    # "books" is exactly a segment: a perfect ranking. The shoes seed is four fifths of the
    # sports users, so the fifth left out ranks among the seed and keeps the score below 1.
    assert auc["books"] == 1.0
    assert 0.9 < auc["shoes"] < 1.0


def test_publisher_downloads_the_published_lookalike_audience(room):
    result = room.gateway.compute("getLookalikeAudience", requestedAudience={"audienceType": "shoes", "reach": 10})
    # Reach 10 of 2,000 users: 200 users, the seed among them; the model ranks the sports
    # users the seed was drawn from first, so they are exactly the 200 sports users.
    assert sorted(csv_column(result.path("audience_users.csv"))) == sorted(planted.SPORTS)


def modelled_interest(insights):
    rows = {}
    for audience in insights["audiences"]:
        [interest] = [a for a in audience["aggregations"] if [c["column"] for c in a["aggregation"]] == ["interest"]]
        share = interest["columns"].index("share_in_overlap")
        rows[(audience["audience_type"], audience["reach"])] = {row[0]: row[share] for row in interest["rows"]}
    return rows


def test_modelled_audiences_lie_in_the_planted_segments(room):
    rows = modelled_interest(room.results["modelled"])
    assert sorted(rows) == [("books", 10.0), ("shoes", 10.0)]
    for (audience_type, _), shares in rows.items():
        segment = {"shoes": "sports", "books": "books"}[audience_type]
        # Package 0.3.0 publishes exact shares; compute v3 adds noise to the counts.
        assert shares[segment] == 1.0 if room.version == "room-v2" else 0.9 < shares[segment] <= 1.05
    # The publisher's view holds the published audience only.
    assert modelled_interest(room.results["modelled_view"]) == {("shoes", 10.0): rows[("shoes", 10.0)]}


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
