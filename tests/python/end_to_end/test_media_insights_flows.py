"""Media insights rooms run end to end, one compute of each package lineage: compute v2 (the
first SQLite package), v3 (its successor) and v5 (the Spark package). Each room is created,
compiled and published, fed and queried only through the module's own functions; its graph
runs once per compute in the enclave runner on the planted data of `planted`."""
import json

import pytest

import _pvl_py as m
import planted
from enclave_runner import PermissionDenied
from flows import ADVERTISER, MODEL_QUALITY, PUBLISHER, MediaRoomFlow

VERSIONS = ["v2", "v3", "v5"]
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}
MIN_OVERLAP = planted.MINIMUM_GROUP
REACHES = range(1, 31)
# The reaches whose lists hold at least 150 of the 2,000 users (7% is 140): only these are offered.
OFFERED_REACHES = range(8, 31)
ACTIVATED = {
    "advertiser_manifest_hash": "f00d",
    "activated_audiences": [
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 8, "exclude_seed_audience": True,
         "is_published": True},
        {"audience_type": "books", "activation_type": "retarget", "is_published": True},
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10, "exclude_seed_audience": True,
         "is_published": False},
    ],
}
# The runner's secret after the noisy runs: one under which the noisy seed of "shoes" (160
# users) reaches the minimum of 150. Under the default secret it draws 145, and "shoes" is
# rightly neither offered nor given a list or a published model quality.
OFFERED_SECRET = planted.SECRETS[1]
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
    """One media insights room per compute, its datasets published and its graph run; the
    noisy computations run once per noise secret (`noisy`), the graph behind them once."""
    version = request.param
    if version == "v5":
        request.getfixturevalue("spark")
    document = create_document(version)
    assert list(document["v0"]["compute"]) == [version]
    flow = MediaRoomFlow("media_insights", document, tmp_path_factory.mktemp("mi_" + version), version)
    flow.publish_media_datasets()
    flow.runner.env["RESULT_HASH_HASH"] = OFFERED_SECRET
    flow.results = {
        "report": flow.gateway.compute("ingestAudiencesReport").json("report.json"),
        # The maker's model-quality account reads the report from compute v3 on.
        "quality": flow.gateway.compute("retrieveModelQualityReport",
                                        sender=ADVERTISER if version == "v2" else MODEL_QUALITY),
    }
    flow.noisy = {}
    for secret in planted.SECRETS:
        with flow.runner.environment(RESULT_HASH_HASH=secret):
            flow.noisy[secret] = {
                "overlap": flow.gateway.compute("computeOverlapStatistics").json("overlap.json"),
                "insights": flow.gateway.compute("computeInsights").json("segments.json"),
                "available": flow.gateway.compute("computeAvailableAudiences").json("available_audiences.json"),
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
    for secret, results in room.noisy.items():
        statistics = {e["audience_type"]: e for e in results["overlap"]["overlap_statistics"]}
        assert sorted(statistics) == ["books", "shoes"]
        for audience_type, entry in statistics.items():
            what = f"{audience_type} with secret {secret[:8]}"
            planted.assert_noisy(entry["overlap_size"], planted.OVERLAP[audience_type], MIN_OVERLAP, what)
            planted.assert_noisy(entry["advertiser_size"], planted.ADVERTISER_ROWS[audience_type], what=what)


def grouped_available(version: str, available) -> dict:
    """The available audiences by activation type; compute v2 lists one entry per audience
    (and reach) with its activation type, the later ones group them."""
    if version != "v2":
        return available["available_audiences"]
    grouped = {}
    for entry in available["available_audiences"]:
        kind = entry["activation_type"]
        grouped.setdefault(kind, []).append({k: v for k, v in entry.items() if k != "activation_type"})
    return grouped


def test_available_audiences_are_the_planted_ones(room):
    # Every audience type can be modelled: one lookalike audience per reach whose list holds at
    # least 150 users, of reach percent of the 2,000 users; retargeting (and from compute v3 on, exclusion targeting) is
    # offered for each type whose overlap is shown, with the noisy count of its users.
    kinds = {"lookalike", "retarget"} | ({"exclusion_targeting"} if room.version != "v2" else set())
    for secret, results in room.noisy.items():
        available = grouped_available(room.version, results["available"])
        assert set(available) <= kinds and "lookalike" in available, secret[:8]
        lookalike = available["lookalike"]
        offered = {e["audience_type"] for e in lookalike}
        assert offered <= set(planted.OVERLAP)
        for audience_type in set(planted.OVERLAP) - offered:  # a noisy seed under the minimum
            planted.assert_noisy(None, planted.OVERLAP[audience_type], MIN_OVERLAP,
                                 f"{audience_type} lookalike left out with secret {secret[:8]}")
        if room.version == "v2":
            sizes = {(e["audience_type"], e["reach"]): e["size"] for e in lookalike}
            assert len(lookalike) == len(sizes)
            assert sizes == {(t, r): planted.NUM_USERS * r // 100 for t in offered for r in OFFERED_REACHES}
        else:
            assert len(offered) == len(lookalike)
            for entry in lookalike:
                audience_type = entry["audience_type"]
                assert entry["addressable_audience_size"] == planted.NUM_USERS * max(REACHES) // 100
                planted.assert_noisy(entry["seed_audience_size"], planted.OVERLAP[audience_type], MIN_OVERLAP,
                                     f"{audience_type} seed with secret {secret[:8]}")
                filtered = entry["filtered_audiences"]
                assert [(e["audience_type"], e["reach"], e["size"]) for e in filtered] == [
                    (audience_type, r, planted.NUM_USERS * r // 100) for r in OFFERED_REACHES]
                # Each seed holds some 200 users, so its held-out users number far fewer than 150
                # of each kind: no curve and no point per reach is published.
                assert entry["quality"] is None and all(e["quality"] is None for e in filtered), audience_type
        for kind, truth in (("retarget", planted.OVERLAP),
                            ("exclusion_targeting", {t: planted.NUM_USERS - n for t, n in planted.OVERLAP.items()})):
            if kind not in kinds:
                continue
            sizes = {e["audience_type"]: e["size"] for e in available.get(kind, [])}
            assert len(sizes) == len(available.get(kind, [])) and set(sizes) <= set(truth)
            for audience_type in truth:
                what = f"{kind} {audience_type} with secret {secret[:8]}"
                if audience_type not in sizes:
                    # Left out with an overlap that noise can bring under the minimum.
                    planted.assert_noisy(None, planted.OVERLAP[audience_type], MIN_OVERLAP, what)
                else:
                    planted.assert_noisy(sizes[audience_type], truth[audience_type], what=what)


def test_seed_audience_sizes_are_noisy_and_hidden_below_the_minimum(room):
    """The lookalike seed sizes are published as the overlap is: with noise (v5 used to publish
    them exact), and as 0 below the minimum."""
    if room.version == "v2":
        pytest.skip("the first package publishes no seed size")
    published = []
    for secret, results in room.noisy.items():
        sizes = {e["audience_type"]: e["seed_audience_size"]
                 for e in results["available"]["available_audiences"]["lookalike"]}
        assert set(sizes) <= {"books", "shoes"}
        for audience_type, size in sizes.items():
            planted.assert_noisy(size, planted.OVERLAP[audience_type], MIN_OVERLAP,
                                 f"{audience_type} seed size with secret {secret[:8]}")
        published.append(sizes)
    # Noisy: not every secret gives back the exact seed sizes.
    assert any(sizes != {t: planted.OVERLAP[t] for t in sizes} for sizes in published)


def interest_affinity(insights, audience_type):
    [audience] = [a for a in insights["audiences"] if a["audience_type"] == audience_type]
    [interest] = [a for a in audience["aggregations"] if [c["column"] for c in a["aggregation"]] == ["interest"]]
    ratio = interest["columns"].index("affinity_ratio")
    return {row[0]: row[ratio] for row in interest["rows"]}


def test_insights_show_the_planted_affinity(room):
    for secret, results in room.noisy.items():
        insights = results["insights"]
        planted.assert_noisy(insights["total_publisher"], planted.NUM_USERS, what=f"publisher users, {secret[:8]}")
        # Each audience lies within one segment, a tenth of the publisher's users: an affinity
        # of ten for that segment, far above any other segment that passes the thresholds.
        for audience_type, segment in (("shoes", "sports"), ("books", "books")):
            affinity = interest_affinity(insights, audience_type)
            assert 7 < affinity[segment] < 13
            assert max(affinity, key=affinity.get) == segment
            assert all(value < 4 for name, value in affinity.items() if name != segment)


def test_model_quality_is_withheld_over_too_few_held_out_users(room):
    """A fifth of the users is held out: some 40 of each seed, far fewer than 150 held-out seed
    users, so every type is listed with its quality null; the rounded rates of a curve over so
    few users would give their count back."""
    report = room.results["quality"].json("model_quality.json")
    if "reports" in report:  # the first package writes one model's reports
        by_audience = report["reports"]
    else:
        [xgb] = [r for r in report["reports_by_model"] if r["model_name"] == "XGB"]
        by_audience = xgb["reports_by_audience"]
    assert {r["audience_type"]: r["model_quality"] for r in by_audience} == {t: None for t in planted.OVERLAP}


def test_publisher_downloads_the_lookalike_and_retargeted_audiences(room):
    lookalike = room.user_list("getAudienceUserList", "shoes", "lookalike", 8)
    # Reach 8 of 2,000 users is 160 users outside the seed, best first: the 40 sports users the
    # seed left out, then others.
    assert len(lookalike) == 160 and not set(lookalike) & planted.SHOES_SEED
    assert set(lookalike[:len(planted.SHOES_LOOKALIKES)]) == planted.SHOES_LOOKALIKES
    assert room.user_list("getAudienceUserList", "books", "retarget") == sorted(planted.BOOKS)


def test_publisher_cannot_download_unpublished_audiences(room):
    result = room.gateway.compute("getAudienceUserList", check=False, requestedAudience={
        "audience_type": "shoes", "activation_type": "lookalike", "reach": 10})
    assert (result.name, result.ok) == ("get_audience_user_list", False)
    # The Spark package does not repeat the requested type in its message.
    named = "The requested audience is not available" if room.version == "v5" else (
        "The requested audience 'shoes' is not available")
    assert result.safe_error == named


def test_publisher_and_advertiser_views(room):
    published = room.gateway.compute("getAudiencesForPublisher").json("activated_audiences.json")
    assert published == {"advertiser_manifest_hash": "f00d", "activated_audiences": [
        e for e in activated(room.version)["activated_audiences"] if e["is_published"]]}
    # The advertiser sees every activated audience it uploaded, published or not, and each
    # retargeting and exclusion audience on offer (under the runner's secret) that it
    # has not activated, as unpublished.
    advertiser = room.gateway.compute("getAudiencesForAdvertiser").json("activated_audiences.json")
    expected = activated(room.version)
    available = grouped_available(room.version, room.noisy[OFFERED_SECRET]["available"])
    listed = {(e["audience_type"], e["activation_type"]) for e in expected["activated_audiences"]}
    expected["activated_audiences"] = expected["activated_audiences"] + [
        {"audience_type": e["audience_type"], "activation_type": kind, "is_published": False}
        for kind in ("retarget", "exclusion_targeting") for e in available.get(kind, [])
        if (e["audience_type"], kind) not in listed]
    assert advertiser == expected


def test_advertiser_downloads_its_audience(room):
    assert room.user_list("getAudienceUserListForAdvertiser", "books", "retarget") == sorted(planted.BOOKS)
    assert room.user_list("getAudienceUserListForAdvertiser", "shoes", "lookalike", 8) == room.user_list(
        "getAudienceUserList", "shoes", "lookalike", 8)


def test_publisher_downloads_the_users_outside_an_audience(room):
    if room.version == "v2":
        pytest.skip("exclusion targeting came with compute v3")
    everyone = {planted.user(i) for i in range(planted.NUM_USERS)}
    assert room.user_list("getAudienceUserList", "books", "exclusion_targeting") == sorted(everyone - planted.BOOKS)


def test_advertiser_downloads_an_unpublished_lookalike_audience(room):
    users = room.user_list("getAudienceUserListForAdvertiser", "shoes", "lookalike", 10)
    # Reach 10 of 2,000 users: 200 users outside the seed, the 40 sports users among them.
    assert len(users) == 200
    assert planted.SHOES_LOOKALIKES <= set(users) and not set(users) & planted.SHOES_SEED


# Gateway.refused_then_granted cases: (request, its fields, the role it belongs to, another
# role that asks for it, the node, the operation refused)
FOREIGN_REQUESTS = [
    ("getAudienceUserList", {"requestedAudience": {"audience_type": "books", "activation_type": "retarget"}},
     PUBLISHER, ADVERTISER, "get_audience_user_list", "run"),
    ("getAudienceUserListForAdvertiser",
     {"requestedAudience": {"audience_type": "books", "activation_type": "retarget"}},
     ADVERTISER, PUBLISHER, "get_audience_user_list_for_advertiser", "run"),
    ("getAudiencesForPublisher", {}, PUBLISHER, ADVERTISER, "get_audiences_for_publisher", "run"),
    # The publisher may start the advertiser's computations but not read their results.
    ("computeAvailableAudiences", {}, ADVERTISER, PUBLISHER, "compute_available_audiences", "read"),
    ("getAudiencesForAdvertiser", {}, ADVERTISER, PUBLISHER, "get_audiences_for_advertiser", "read"),
    ("ingestAudiencesReport", {}, ADVERTISER, PUBLISHER, "ingest_audiences_report", "run"),
]


@pytest.mark.parametrize("case", FOREIGN_REQUESTS, ids=[case[0] for case in FOREIGN_REQUESTS])
def test_a_request_for_another_roles_node_is_refused(room, case):
    room.gateway.refused_then_granted(*case)


def test_only_the_data_owner_publishes_a_dataset(room):
    with pytest.raises(PermissionDenied) as refused:
        room.gateway.publish_dataset("publishAdvertiserDataset", planted.audiences_file(), sender=PUBLISHER)
    assert (refused.value.user, refused.value.node, refused.value.operation) == (PUBLISHER, "audiences", "publish")
    with pytest.raises(PermissionDenied):
        room.gateway.publish_dataset("publishSegmentsDataset", b"", sender=ADVERTISER)
