"""Data labs run end to end: compute v0 (the plain statistics script) and v15 (the statistics of
the Spark package), on the planted publisher data; then the v15 lab's datasets feed a media
insights room it is compatible with."""
import collections
import json

import pytest

import _pvl_py as m
import planted
from enclave_runner import EnclaveRunner, PermissionDenied
from flows import ADVERTISER, PUBLISHER, PUBLISHER_UPLOADS, MediaRoomFlow
from test_media_insights_flows import create_document

DRIVER = {"id": "driver", "attestationProtoBase64": "AA==", "workerProtocol": 1}
PYTHON = {"id": "python", "attestationProtoBase64": "AA==", "workerProtocol": 2}
TABLES = [(m.DataLabNode.Users, "matching"), (m.DataLabNode.Segments, "segments"),
          (m.DataLabNode.Demographics, "demographics")]
# The data type of each publisher table, by which a media room names its leaf.
DATA_TYPES = {"matching": "MATCHING_DATA", "segments": "SEGMENTS_DATA", "demographics": "DEMOGRAPHICS_DATA"}


def create_lab(version: int, **extra) -> dict:
    record = {"id": f"lab-{version}", "name": "Lab", "publisherEmail": "pub@x"}
    if version >= 2:
        record["hasSegments"] = True
    record.update({"hasDemographics": True, "hasEmbeddings": False, "numEmbeddings": 0, "matchingIdFormat": "STRING",
                   "matchingIdHashingAlgorithm": None, "authenticationRootCertificatePem": "ROOT PEM",
                   "driverEnclaveSpecification": DRIVER, "pythonEnclaveSpecification": PYTHON, **extra})
    return json.loads(m.create_data_lab_serialized(json.dumps({f"v{version}": record})))


def expected_statistics(version: int):
    """The statistics of the planted tables, worked out from their rows; the plain script rounds
    shares to four decimals, the Spark package publishes them as divided."""
    n = planted.NUM_USERS
    share = planted.share if version == 0 else (lambda part, whole: part / whole)
    per_user = collections.Counter(len(planted.segments_of(i)) for i in range(n))
    per_segment = collections.Counter(s for _, s in planted.segment_rows())
    groups = collections.Counter(f"{age or 'n/a'}||{gender or 'n/a'}" for _, age, gender in planted.demographic_rows())
    counts = {"segments": n, "matching": n, "demographics": n, "all": n}
    return {
        "errors": [],
        "original_number_of_unique_users": counts,
        "filtered_number_of_unique_users": counts,
        "segments_per_user_distributions": {str(k): [share(c, n)] * 2 for k, c in sorted(per_user.items())},
        "share_of_users_per_segment_distribution": {s: share(c, n) for s, c in per_segment.items()},
        "demographics_distributions": {g: [share(c, n)] * 2 for g, c in groups.items()},
    }


@pytest.fixture(scope="module", params=[0, 15], ids=["v0", "v15"])
def lab(request, tmp_path_factory):
    version = request.param
    if version == 15:
        request.getfixturevalue("spark")
    document = create_lab(version)
    features = m.get_data_lab_features_serialized(json.dumps(document))
    runner = EnclaveRunner(m.compile_data_lab_serialized(json.dumps(document)), tmp_path_factory.mktemp(f"lab{version}"))
    files = planted.publisher_files()
    # The lab's publisher uploads its tables and reads their statistics.
    for node, table in TABLES:
        runner.set_dataset(m.get_data_lab_node_id(node, features), files[table], user=PUBLISHER)
    statistics = runner.run(m.get_data_lab_node_id(m.DataLabNode.Statistics, features), user=PUBLISHER)
    return version, document, statistics.json("statistics.json")


def test_statistics_of_the_planted_tables(lab):
    version, _, statistics = lab
    expected = expected_statistics(version)
    for key, value in expected.items():
        assert statistics[key] == value, key


def test_lab_datasets_feed_a_compatible_media_room(lab, tmp_path_factory):
    version, dropping, _ = lab
    if version != 15:
        pytest.skip("the media room is fed from the newest lab")
    media = create_document("v5")
    # Media insights rooms take no lab that drops invalid rows (the v15 default).
    assert not m.is_data_lab_compatible_with_media_insights_dcr_serialized(json.dumps(dropping), json.dumps(media))
    document = create_lab(15, dropInvalidRows=False)
    assert m.is_data_lab_compatible_with_media_insights_dcr_serialized(json.dumps(document), json.dumps(media))
    flow = MediaRoomFlow("media_insights", media, tmp_path_factory.mktemp("lab_media"), "v5")
    # The lab names its datasets as the media rooms do; each is uploaded to the media leaf of
    # its data type, the leaf the room's own upload request names.
    features = m.get_data_lab_features_serialized(json.dumps(document))
    files = planted.publisher_files()
    for (node, table), (tag, uploaded) in zip(TABLES, PUBLISHER_UPLOADS):
        leaf = m.get_lookalike_media_node_names_from_data_lab_data_type(DATA_TYPES[table])
        assert leaf == m.get_data_lab_node_id(node, features) == uploaded == table
        assert flow.gateway.publish_dataset(tag, files[table]) == leaf
    flow.gateway.publish_dataset("publishAdvertiserDataset", planted.audiences_file())
    ledger = planted.NoiseLedger()
    for secret in planted.SECRETS:
        with flow.runner.environment(RESULT_HASH_HASH=secret):
            overlap = flow.gateway.compute("computeOverlapStatistics").json("overlap.json")
        entries = overlap["overlap_statistics"]
        sizes = {e["audience_type"]: e["overlap_size"] for e in entries}
        assert len(sizes) == len(entries)
        planted.assert_entries(sizes, planted.OVERLAP, planted.MINIMUM_GROUP, "overlap", ledger=ledger,
                               secret=secret)
    ledger.assert_noisy("overlap")
    # Only the publisher uploads the lab's tables, and only it reads the published audiences.
    with pytest.raises(PermissionDenied) as refused:
        flow.gateway.publish_dataset("publishSegmentsDataset", files["segments"], sender=ADVERTISER)
    assert (refused.value.user, refused.value.node, refused.value.operation) == (ADVERTISER, "segments", "publish")
    activated = {"advertiser_manifest_hash": "f00d", "activated_audiences": [
        {"audience_type": "books", "activation_type": "retarget", "is_published": True}]}
    flow.gateway.publish_dataset("publishActivatedAudiencesConfig", json.dumps(activated).encode())
    flow.gateway.refused_then_granted("getAudiencesForPublisher", {}, PUBLISHER, ADVERTISER,
                                      "get_audiences_for_publisher", "run")
    assert flow.gateway.compute("getAudiencesForPublisher").json("activated_audiences.json") == activated


def test_only_the_lab_publisher_uploads_and_reads(lab, tmp_path_factory):
    version, document, _ = lab
    features = m.get_data_lab_features_serialized(json.dumps(document))
    runner = EnclaveRunner(m.compile_data_lab_serialized(json.dumps(document)), tmp_path_factory.mktemp("lab_refused"))
    node, _ = TABLES[0]
    with pytest.raises(PermissionDenied) as refused:
        runner.set_dataset(m.get_data_lab_node_id(node, features), b"", user=ADVERTISER)
    assert refused.value.operation == "publish"
    statistics = m.get_data_lab_node_id(m.DataLabNode.Statistics, features)
    with pytest.raises(PermissionDenied) as refused:
        runner.run(statistics, user=ADVERTISER)
    assert (refused.value.user, refused.value.node, refused.value.operation) == (ADVERTISER, statistics, "run")
    assert runner.results == []
