"""Media insights rooms run end to end, one compute of each package lineage: compute v2 (the
first SQLite package), v3 (its successor) and v5 (the Spark package). Each room is created,
compiled and published, fed and queried only through the module's own functions; its graph
runs once per compute in the enclave runner on the planted data of `planted`."""
import json

import pytest

import _pvl_py as m
import planted
from flows import ADVERTISER, MODEL_QUALITY, MediaRoomFlow

VERSIONS = ["v2", "v3", "v5"]
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}
# Laplace noise of the published counts stays far below this bound at these sizes.
NOISE = 60
# The published minimum of the rooms' overlap scripts, and four scales of their Laplace noise.
MIN_OVERLAP = 150
HIDING_MARGIN = 40
ACTIVATED = {
    "advertiser_manifest_hash": "f00d",
    "activated_audiences": [
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 2, "exclude_seed_audience": True,
         "is_published": True},
        {"audience_type": "books", "activation_type": "retarget", "is_published": True},
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 5, "exclude_seed_audience": True,
         "is_published": False},
    ],
}
# From compute v3 on, the advertiser may also publish the users outside an audience.
EXCLUSION = {"audience_type": "books", "activation_type": "exclusion_targeting", "is_published": True}


def activated(version: str) -> dict:
    extra = [] if version == "v2" else [EXCLUSION]
    return dict(ACTIVATED, activated_audiences=ACTIVATED["activated_audiences"] + extra)


def create_document(version: str) -> dict:
    body = {
        "id": "e2e-" + version, "name": "End to end", "mainPublisherEmail": "pub@x", "mainAdvertiserEmail": "adv@x",
        "publisherEmails": ["pub@x"], "advertiserEmails": ["adv@x"], "observerEmails": [], "agencyEmails": [],
        "enableDebugMode": False, "enableInsights": True, "enableLookalike": True, "enableRetargeting": True,
        "enableDataPartner": False, "hideAbsoluteValuesFromInsights": False, "modelEvaluation": EVALUATION,
        "enableAdvertiserAudienceDownload": True, "authenticationRootCertificatePem": "ROOT PEM",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": "AA==", "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": "AA==", "workerProtocol": 2},
        "matchingIdFormat": "STRING",
    }
    if version != "v2":
        body["enableExclusionTargeting"] = True
    return json.loads(m.create_media_insights_dcr_serialized(json.dumps({version: body})))


@pytest.fixture(scope="module", params=VERSIONS)
def room(request, tmp_path_factory):
    """One media insights room per compute, its datasets published and its graph run."""
    version = request.param
    if version == "v5":
        request.getfixturevalue("spark")
    document = create_document(version)
    assert list(document["v0"]["compute"]) == [version]
    flow = MediaRoomFlow("media_insights", document, tmp_path_factory.mktemp("mi_" + version), version)
    flow.publish_media_datasets()
    flow.results = {
        "report": flow.gateway.compute("ingestAudiencesReport").json("report.json"),
        "overlap": flow.gateway.compute("computeOverlapStatistics").json("overlap.json"),
        "insights": flow.gateway.compute("computeInsights").json("segments.json"),
        # The maker's model-quality account reads the report from compute v3 on.
        "quality": flow.gateway.compute("retrieveModelQualityReport",
                                        sender=ADVERTISER if version == "v2" else MODEL_QUALITY),
        "available": flow.gateway.compute("computeAvailableAudiences"),
    }
    flow.gateway.publish_dataset("publishActivatedAudiencesConfig", json.dumps(activated(version)).encode())
    return flow


def test_ingestion_report_counts_the_uploaded_rows(room):
    distinct = sum(planted.ADVERTISER_ROWS.values())
    # The SQLite packages count the rows kept, the Spark package the rows read.
    ingested = distinct + planted.REPEATED_ROWS if room.version == "v5" else distinct
    assert room.results["report"] == {"audiences": {
        "num_ingested_rows": ingested, "num_deduplicated_rows": planted.REPEATED_ROWS}}


def test_overlap_matches_the_planted_audiences(room):
    statistics = {e["audience_type"]: e for e in room.results["overlap"]["overlap_statistics"]}
    assert sorted(statistics) == ["books", "shoes"]
    for audience_type, entry in statistics.items():
        true_overlap = planted.OVERLAP[audience_type]
        if entry["overlap_size"] == 0:
            # A noisy overlap under the minimum is published as 0: plausible only for a type
            # whose true overlap lies within a few noise scales of that minimum.
            assert true_overlap - MIN_OVERLAP < HIDING_MARGIN
        else:
            assert abs(entry["overlap_size"] - true_overlap) < NOISE
        assert abs(entry["advertiser_size"] - planted.ADVERTISER_ROWS[audience_type]) < NOISE


def interest_affinity(insights, audience_type):
    [audience] = [a for a in insights["audiences"] if a["audience_type"] == audience_type]
    [interest] = [a for a in audience["aggregations"] if [c["column"] for c in a["aggregation"]] == ["interest"]]
    ratio = interest["columns"].index("affinity_ratio")
    return {row[0]: row[ratio] for row in interest["rows"]}


def test_insights_show_the_planted_affinity(room):
    insights = room.results["insights"]
    assert abs(insights["total_publisher"] - planted.NUM_USERS) < NOISE
    # Each audience lies within one segment, a tenth of the publisher's users: an affinity of
    # ten for that segment, far above any other segment that passes the thresholds.
    for audience_type, segment in (("shoes", "sports"), ("books", "books")):
        affinity = interest_affinity(insights, audience_type)
        assert 7 < affinity[segment] < 13
        assert max(affinity, key=affinity.get) == segment
        assert all(value < 4 for name, value in affinity.items() if name != segment)


def test_model_quality_shows_the_planted_signal(room):
    report = room.results["quality"].json("model_quality.json")
    if "reports" in report:  # the first package writes one model's reports
        by_audience = report["reports"]
    else:
        [xgb] = [r for r in report["reports_by_model"] if r["model_name"] == "XGB"]
        by_audience = xgb["reports_by_audience"]
    auc = {r["audience_type"]: r["model_quality"]["post_merge"]["roc_curve"]["data"]["auc"] for r in by_audience}
    # "books" is exactly a segment: a perfect ranking. The shoes seed is four fifths of the
    # sports users, so the fifth left out ranks among the seed and keeps the score below 1.
    assert auc["books"] == 1.0
    assert 0.9 < auc["shoes"] < 1.0


def test_publisher_downloads_the_lookalike_and_retargeted_audiences(room):
    lookalike = room.user_list("getAudienceUserList", "shoes", "lookalike", 2)
    # Reach 2 of 2,000 users is 40 users outside the seed: the 40 sports users the seed left out.
    assert len(lookalike) == len(planted.SHOES_LOOKALIKES)
    assert set(lookalike) == planted.SHOES_LOOKALIKES
    assert room.user_list("getAudienceUserList", "books", "retarget") == sorted(planted.BOOKS)


def test_publisher_cannot_download_unpublished_audiences(room):
    result = room.gateway.compute("getAudienceUserList", check=False, requestedAudience={
        "audience_type": "shoes", "activation_type": "lookalike", "reach": 5})
    assert (result.name, result.ok) == ("get_audience_user_list", False)
    # The Spark package does not repeat the requested type in its message.
    named = "The requested audience is not available" if room.version == "v5" else (
        "The requested audience 'shoes' is not available")
    assert result.safe_error == named


def test_publisher_and_advertiser_views(room):
    published = room.gateway.compute("getAudiencesForPublisher").json("activated_audiences.json")
    assert published == {"advertiser_manifest_hash": "f00d", "activated_audiences": [
        e for e in activated(room.version)["activated_audiences"] if e["is_published"]]}
    advertiser = room.gateway.compute("getAudiencesForAdvertiser").json("activated_audiences.json")
    uploaded = activated(room.version)["activated_audiences"]
    assert advertiser["activated_audiences"][:len(uploaded)] == uploaded


def test_advertiser_downloads_its_audience(room):
    assert room.user_list("getAudienceUserListForAdvertiser", "books", "retarget") == sorted(planted.BOOKS)
    assert room.user_list("getAudienceUserListForAdvertiser", "shoes", "lookalike", 2) == room.user_list(
        "getAudienceUserList", "shoes", "lookalike", 2)


def test_publisher_downloads_the_users_outside_an_audience(room):
    if room.version == "v2":
        pytest.skip("exclusion targeting came with compute v3")
    everyone = {planted.user(i) for i in range(planted.NUM_USERS)}
    assert room.user_list("getAudienceUserList", "books", "exclusion_targeting") == sorted(everyone - planted.BOOKS)


def test_advertiser_downloads_an_unpublished_lookalike_audience(room):
    users = room.user_list("getAudienceUserListForAdvertiser", "shoes", "lookalike", 5)
    # Reach 5 of 2,000 users: 100 users outside the seed, the 40 sports users among them.
    assert len(users) == 100
    assert planted.SHOES_LOOKALIKES <= set(users) and not set(users) & planted.SHOES_SEED
