"""Media insights rooms run end to end, one compute of each package lineage: compute v2 (the
first SQLite package), v3 (its successor) and v5 (the Spark package). Each room is created,
compiled and published, fed and queried only through the module's own functions; its graph
runs once per compute in the enclave runner on the planted data of `planted`."""
import itertools
import json

import pytest

import _pvl_py as m
import planted
from enclave_runner import PermissionDenied
from flows import ADVERTISER, MODEL_QUALITY, PUBLISHER, PUBLISHER_UPLOADS, SENDERS, MediaRoomFlow

VERSIONS = ["v2", "v3", "v5"]
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}
MIN_OVERLAP = planted.MINIMUM_GROUP
REACHES = range(1, 31)
# The reaches whose lists hold at least 150 users: only these are offered.
OFFERED_REACHES = [r for r in REACHES if planted.NUM_USERS * r // 100 >= MIN_OVERLAP]
# Lookalike lists of reach 10 and 15 hold 400 and 600 users outside the seed, far above the
# minimum list size.
ACTIVATED = {
    "advertiser_manifest_hash": "f00d",
    "activated_audiences": [
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10, "exclude_seed_audience": True,
         "is_published": True},
        {"audience_type": "books", "activation_type": "retarget", "is_published": True},
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 15, "exclude_seed_audience": True,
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
    """One media insights room per compute, its datasets published and its graph run; the
    noisy computations run once per noise secret (`noisy`), the graph behind them once."""
    version = request.param
    if version == "v5":
        request.getfixturevalue("spark")
    document = create_document(version)
    assert list(document["v0"]["compute"]) == [version]
    flow = MediaRoomFlow("media_insights", document, tmp_path_factory.mktemp("mi_" + version), version)
    flow.publish_media_datasets()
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
    # Every package counts the rows of an empty matching id (none here): the SQLite packages
    # leave them out, the Spark package stores them as missing.
    # No id is in more than two of the types: the bound drops none, and every type is listed.
    expected = {"num_ingested_rows": ingested, "num_deduplicated_rows": planted.REPEATED_ROWS,
                "rows_with_empty_id": 0,
                "memberships_dropped_per_type": dict.fromkeys(sorted(planted.ADVERTISER_ROWS), 0)}
    assert room.results["report"] == {"audiences": expected}


def by_type(entries, figure: str) -> dict:
    """The figure of each entry by its audience type; one entry per type."""
    figures = {e["audience_type"]: e[figure] for e in entries}
    assert len(figures) == len(entries), f"{figure}: a type listed twice"
    return figures


def test_overlap_matches_the_planted_audiences(room):
    ledger = planted.NoiseLedger()
    for secret, results in room.noisy.items():
        statistics = results["overlap"]["overlap_statistics"]
        planted.assert_entries(by_type(statistics, "overlap_size"), planted.OVERLAP, MIN_OVERLAP, "overlap",
                               ledger=ledger, secret=secret)
        # The advertiser's own upload, far above the minimum for every type.
        planted.assert_entries(by_type(statistics, "advertiser_size"), planted.ADVERTISER_ROWS, MIN_OVERLAP,
                               "advertiser size", ledger=ledger, secret=secret)
    ledger.assert_noisy("overlap", "advertiser size")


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
    # A lookalike model for each type whose noisy seed reaches the minimum, one lookalike
    # audience per reach whose list holds at least 150 users, of reach percent of the 4,000
    # users; retargeting (and from compute v3 on, exclusion targeting: the users outside the
    # audience) for each type whose overlap is shown, with the noisy count of its users.
    kinds = {"lookalike", "retarget"} | ({"exclusion_targeting"} if room.version != "v2" else set())
    excluded = {t: planted.NUM_USERS - n for t, n in planted.OVERLAP.items()}
    ledger = planted.NoiseLedger()
    for secret, results in room.noisy.items():
        available = grouped_available(room.version, results["available"])
        assert set(available) <= kinds, secret[:8]
        lookalike = available.get("lookalike", [])
        offered = {e["audience_type"] for e in lookalike}
        assert offered == set(planted.SHOWN_TYPES), f"lookalike offered for {sorted(offered)}, {secret[:8]}"
        if room.version == "v2":
            sizes = {(e["audience_type"], e["reach"]): e["size"] for e in lookalike}
            assert len(lookalike) == len(sizes)
            assert sizes == {(t, r): planted.NUM_USERS * r // 100 for t in offered for r in OFFERED_REACHES}
        else:
            planted.assert_entries(by_type(lookalike, "seed_audience_size"), planted.OVERLAP, MIN_OVERLAP,
                                   "lookalike seed", ledger=ledger, secret=secret)
            for entry in lookalike:
                audience_type = entry["audience_type"]
                assert entry["addressable_audience_size"] == planted.NUM_USERS * max(REACHES) // 100
                filtered = entry["filtered_audiences"]
                assert [(e["audience_type"], e["reach"], e["size"]) for e in filtered] == [
                    (audience_type, r, planted.NUM_USERS * r // 100) for r in OFFERED_REACHES]
                # Each seed holds a few hundred users, so its held-out users number far fewer
                # than 150 of each kind: no curve and no point per reach is published.
                assert entry["quality"] is None and all(e["quality"] is None for e in filtered), audience_type
        planted.assert_entries(by_type(available.get("retarget", []), "size"), planted.OVERLAP, MIN_OVERLAP,
                               "retarget", ledger=ledger, secret=secret)
        if "exclusion_targeting" in kinds:
            planted.assert_entries(by_type(available.get("exclusion_targeting", []), "size"), excluded,
                                   MIN_OVERLAP, "exclusion", decided_by=planted.OVERLAP, ledger=ledger,
                                   secret=secret)
    ledger.assert_noisy(*(["retarget"] if room.version == "v2" else ["lookalike seed", "retarget", "exclusion"]))


# The users of each segment in each audience type; a segment not listed holds none of them.
INTEREST_TRUTHS = {"shoes": {"sports": len(planted.SHOES_SEED)},
                   "books": {"books": len(planted.BOOKS), "premium": len(planted.BOOKS & planted.users_in("premium"))},
                   "gloves": {"fashion": len(planted.GLOVES), "premium": len(planted.GLOVES & planted.users_in("premium"))}}
# The least count of a shown insights row: compute v4 on lowered it.
MIN_ROW = {"v2": 100, "v3": 100, "v5": 50}


def interest_rows(insights) -> dict:
    """The interest rows of each audience type listed: {type: {segment: row as a dict}}."""
    rows = {}
    for audience in insights["audiences"]:
        for aggregation in audience["aggregations"]:
            if [c["column"] for c in aggregation["aggregation"]] == ["interest"]:
                assert audience["audience_type"] not in rows
                rows[audience["audience_type"]] = {row[0]: dict(zip(aggregation["columns"], row))
                                                   for row in aggregation["rows"]}
    return rows


def test_insights_show_the_planted_affinity(room):
    ledger = planted.NoiseLedger()
    for secret, results in room.noisy.items():
        insights = results["insights"]
        planted.assert_noisy(insights["total_publisher"], planted.NUM_USERS, what=f"publisher users, {secret[:8]}")
        ledger.add("insights", secret, "total", insights["total_publisher"], planted.NUM_USERS)
        rows = interest_rows(insights)
        # A type whose overlap is hidden shows no row at all.
        assert not any(rows.get(t) for t in planted.HIDDEN_TYPES), secret[:8]
        for audience_type in planted.SHOWN_TYPES:
            by_segment = rows.get(audience_type, {})
            truths = dict.fromkeys(planted.SEGMENTS + ["premium"], 0)
            truths.update(INTEREST_TRUTHS[audience_type])
            planted.assert_entries({segment: row["count_users_overlap"] for segment, row in by_segment.items()},
                                   truths, MIN_ROW[room.version], f"insights {audience_type}", ledger=ledger,
                                   secret=secret)
        # Each audience lies within one segment, a tenth of the publisher's users: an affinity
        # of ten for that segment, far above any other segment that passes the thresholds.
        for audience_type, segment in (("shoes", "sports"), ("books", "books")):
            affinity = {name: row["affinity_ratio"] for name, row in rows[audience_type].items()}
            assert 7 < affinity[segment] < 13
            assert max(affinity, key=affinity.get) == segment
            assert all(value < 4 for name, value in affinity.items() if name != segment)
    ledger.assert_noisy("insights", "insights shoes", "insights books", least=2)


def user_groups(i: int) -> dict:
    """The values of each aggregated column of planted user i (a missing age is "N/A")."""
    return {"interest": planted.segments_of(i), "age": [planted.age_of(i) or "N/A"], "gender": [planted.gender_of(i)]}


def group_truths(users, columns) -> dict:
    """{values of a group the publisher's users form: how many of `users` are in it}."""
    truths = {}
    for i in range(planted.NUM_USERS):
        for values in itertools.product(*(user_groups(i)[column] for column in columns)):
            truths[values] = truths.get(values, 0) + (planted.user(i) in users)
    return truths


AUDIENCE_USERS = {"shoes": planted.SHOES_SEED, "books": planted.BOOKS, "gloves": planted.GLOVES}
SQLITE_VERSIONS = ("v2", "v3")


def test_every_insights_row_follows_its_noisy_count_and_the_published_overlap(room):
    """Every row of every aggregation (segments, ages, genders and their pairs) is shown or left
    out as the privacy rule allows for its planted count, a shown row never under the minimum
    (ages of "shoes", some 107 users, lie near it); and its shares are its published count over
    the type's overlap as the overlap statistics published it and the group's published size
    over the publisher total, with the affinity their ratio."""
    if room.version not in SQLITE_VERSIONS:
        pytest.skip("the Spark package's flows check their insights apart")
    for secret, results in room.noisy.items():
        insights = results["insights"]
        overlap = by_type(results["overlap"]["overlap_statistics"], "overlap_size")
        for audience in insights["audiences"]:
            audience_type = audience["audience_type"]
            for aggregation in audience["aggregations"]:
                columns = [c["column"] for c in aggregation["aggregation"]]
                rows = {tuple(row[:len(columns)]): dict(zip(aggregation["columns"], row)) for row in aggregation["rows"]}
                what = f"insights {audience_type} {'-'.join(columns)}"
                if audience_type in planted.HIDDEN_TYPES:
                    assert not rows, f"{what}: rows of a type whose overlap is hidden"
                    continue
                planted.assert_entries({values: row["count_users_overlap"] for values, row in rows.items()},
                                       group_truths(AUDIENCE_USERS[audience_type], columns), MIN_ROW[room.version],
                                       what, secret=secret)
                for values, row in rows.items():
                    share_overlap = min(1.0, row["count_users_overlap"] / overlap[audience_type])
                    share_addressable = min(1.0, row["addressable_audience_size"] / insights["total_publisher"])
                    assert [row["share_in_overlap"], row["share_in_addressable_audience"], row["affinity_ratio"]] == [
                        round(share_overlap, 3), round(share_addressable, 3),
                        round(share_overlap / share_addressable, 3)], (what, values, secret[:8])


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
    # Every uploaded type is listed, with its quality null: too few held-out users of each kind
    # (and a seed far below the minimum gets no model at all).
    quality = {r["audience_type"]: r["model_quality"] for r in by_audience}
    assert len(quality) == len(by_audience) and set(quality) <= set(planted.OVERLAP)
    assert set(planted.SHOWN_TYPES) <= set(quality)
    assert all(value is None for value in quality.values()), quality


# Two audiences of compute v3 large enough that the fifth of the users held out holds over 150
# seed users and 150 others, so their model quality is shown: "wide", every user of four
# segments (1,600), which the segments separate, and "random", some 920 users drawn by their
# number modulo 13, which nothing the models learn from tells apart.
QUALITY_TYPES = {"wide": {i for i in range(planted.NUM_USERS) if i % 10 < 4},
                 "random": {i for i in range(planted.NUM_USERS) if i % 13 < 3}}


@pytest.fixture(scope="module")
def quality_room(tmp_path_factory):
    """(The model-quality report, the available audiences) of a compute v3 room with the
    publisher's planted data and the audiences of QUALITY_TYPES."""
    flow = MediaRoomFlow("media_insights", create_document("v3"), tmp_path_factory.mktemp("mi_quality"), "v3")
    files = planted.publisher_files()
    for tag, name in PUBLISHER_UPLOADS:
        flow.gateway.publish_dataset(tag, files[name])
    flow.gateway.publish_dataset("publishAdvertiserDataset", planted.csv_bytes(
        (planted.matching_id(i), audience_type) for audience_type, users in QUALITY_TYPES.items() for i in sorted(users)))
    report = flow.gateway.compute("retrieveModelQualityReport", sender=MODEL_QUALITY).json("model_quality.json")
    return report, flow.gateway.compute("computeAvailableAudiences").json("available_audiences.json")


def test_model_quality_is_measured_on_a_fifth_of_the_users_held_out(quality_room):
    """Each model kind's quality of both audiences is shown; the areas under the curves are
    those of users the models never learned: 1 where the segments separate the audience, under
    0.6 where nothing does (a held-out user's label is no feature). The offers' curves count some 800 held-out users (a fifth of the
    4,000, noised), and for "wide" (40% of the users) every reach up to 30% selects seed users
    only, at least its share of them."""
    report, available = quality_room
    for by_model in report["reports_by_model"]:
        quality = {r["audience_type"]: r["model_quality"] for r in by_model["reports_by_audience"]}
        areas = {t: (quality[t] or {}).get("post_merge", {}).get("roc_curve", {}).get("data", {}).get("auc")
                 for t in QUALITY_TYPES}
        assert areas["wide"] == 1.0 and areas["random"] < 0.6, (by_model["model_name"], areas)
    offers = {e["audience_type"]: e for e in available["available_audiences"]["lookalike"]}
    assert set(offers) == set(QUALITY_TYPES)
    for audience_type, offer in offers.items():
        planted.assert_noisy(offer["quality"]["roc_curve"]["test_set_size"], planted.NUM_USERS // 5,
                             what=f"{audience_type} held-out users", slack=100)
    points = {f["reach"]: f["quality"]["roc_curve"] for f in offers["wide"]["filtered_audiences"]}
    assert sorted(points) == OFFERED_REACHES
    assert all(p["fpr"] == 0 and p["tpr"] >= reach / 40 - 0.03 for reach, p in points.items()), points


def test_publisher_downloads_the_lookalike_and_retargeted_audiences(room):
    lookalike = room.user_list("getAudienceUserList", "shoes", "lookalike", 10)
    # Reach 10 of 4,000 users is 400 users outside the seed, first among them the 80 sports
    # users the seed left out.
    assert len(lookalike) == len(set(lookalike)) == planted.NUM_USERS // 10
    assert not set(lookalike) & planted.SHOES_SEED
    assert set(lookalike[:len(planted.SHOES_LOOKALIKES)]) == planted.SHOES_LOOKALIKES
    assert room.user_list("getAudienceUserList", "books", "retarget") == sorted(planted.BOOKS)


def test_publisher_cannot_download_unpublished_audiences(room):
    result = room.gateway.compute("getAudienceUserList", check=False, requestedAudience={
        "audience_type": "shoes", "activation_type": "lookalike", "reach": 15})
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
    # retargeting and exclusion audience on offer (every type whose overlap is shown) that it
    # has not activated, as unpublished.
    advertiser = room.gateway.compute("getAudiencesForAdvertiser").json("activated_audiences.json")
    expected = activated(room.version)
    listed = {(e["audience_type"], e["activation_type"]) for e in expected["activated_audiences"]}
    kinds = ["retarget"] + (["exclusion_targeting"] if room.version != "v2" else [])
    offered = [{"audience_type": t, "activation_type": kind, "is_published": False}
               for kind in kinds for t in planted.SHOWN_TYPES if (t, kind) not in listed]
    assert sorted(advertiser["activated_audiences"][len(expected["activated_audiences"]):],
                  key=json.dumps) == sorted(offered, key=json.dumps)
    assert advertiser == dict(expected, activated_audiences=expected["activated_audiences"]
                              + advertiser["activated_audiences"][len(expected["activated_audiences"]):])


def test_advertiser_downloads_its_audience(room):
    assert room.user_list("getAudienceUserListForAdvertiser", "books", "retarget") == sorted(planted.BOOKS)
    assert room.user_list("getAudienceUserListForAdvertiser", "shoes", "lookalike", 10) == room.user_list(
        "getAudienceUserList", "shoes", "lookalike", 10)


def test_publisher_downloads_the_users_outside_an_audience(room):
    if room.version == "v2":
        pytest.skip("exclusion targeting came with compute v3")
    everyone = {planted.user(i) for i in range(planted.NUM_USERS)}
    assert room.user_list("getAudienceUserList", "books", "exclusion_targeting") == sorted(everyone - planted.BOOKS)


def test_advertiser_downloads_an_unpublished_lookalike_audience(room):
    users = room.user_list("getAudienceUserListForAdvertiser", "shoes", "lookalike", 15)
    # Reach 15 of 4,000 users: 600 users outside the seed, the 80 sports users among them.
    assert len(users) == len(set(users)) == 600
    assert planted.SHOES_LOOKALIKES <= set(users) and not set(users) & planted.SHOES_SEED


# Gateway.refused_then_granted cases, every request that one role's view holds: (request,
# its fields, the role it belongs to, another role that asks for it, the node, the operation
# refused). The model quality report is the maker's alone from compute v3 on; in v2 both
# participants read it and the maker's account has no place in the room. The maker's account
# reads nothing else.
QUALITY_ROLES = {"v2": (ADVERTISER, (MODEL_QUALITY, MODEL_QUALITY)), "v3": (MODEL_QUALITY, (PUBLISHER, ADVERTISER)),
                 "v5": (MODEL_QUALITY, (PUBLISHER, ADVERTISER))}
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
    ("computeOverlapStatistics", {}, ADVERTISER, MODEL_QUALITY, "compute_overlap_statistics", "run"),
    ("computeInsights", {}, PUBLISHER, MODEL_QUALITY, "compute_insights", "run"),
    ("computeAvailableAudiences", {}, ADVERTISER, MODEL_QUALITY, "compute_available_audiences", "run"),
    ("retrieveModelQualityReport", {}, "quality", 0, "retrieve_model_quality_report", "run"),
    ("retrieveModelQualityReport", {}, "quality", 1, "retrieve_model_quality_report", "run"),
]


@pytest.mark.parametrize("case", FOREIGN_REQUESTS, ids=[f"{case[0]}-{i}" for i, case in enumerate(FOREIGN_REQUESTS)])
def test_a_request_for_another_roles_node_is_refused(room, case):
    tag, fields, owner, other, node, operation = case
    if owner == "quality":
        owner, refused = QUALITY_ROLES[room.version]
        other = refused[other]
    room.gateway.refused_then_granted(tag, fields, owner, other, node, operation)


def test_every_computation_is_in_the_refused_table():
    """A request left out of the table would have its grants unchecked."""
    computations = {tag for tag, sender in SENDERS["media_insights"].items() if not tag.startswith("publish")}
    assert computations == {case[0] for case in FOREIGN_REQUESTS}


def test_only_the_data_owner_publishes_a_dataset(room):
    with pytest.raises(PermissionDenied) as refused:
        room.gateway.publish_dataset("publishAdvertiserDataset", planted.audiences_file(), sender=PUBLISHER)
    assert (refused.value.user, refused.value.node, refused.value.operation) == (PUBLISHER, "audiences", "publish")
    with pytest.raises(PermissionDenied):
        room.gateway.publish_dataset("publishSegmentsDataset", b"", sender=ADVERTISER)
