"""Compiled media insights rooms of computes v0 to v5.

Rooms are compared with goldens (tests/golden/media_insights/, PVL_REGEN_GOLDEN=1 to
rewrite) listed by the independent protobuf decoder; static content that is an asset is
listed by its asset path and checked byte for byte here."""
import base64
import json

import pytest

import _pvl_py as m
from mi_helpers import ASSETS, check_golden, create, document, dump_room, length_delimited, parse_room, raises
from script_assets import script_bytes
from shown_difference import shown_sides

COMPILE = "Failed to compile Media Insights DCR: "
# Computes v0 to v2 share one build of the analytics package; v3, v4 and v5 have their own.
ARCHIVES = {version: "archives/media_insights/kx_media_dcr_v0.tar.gz" for version in ("v0", "v1", "v2")}
ARCHIVES.update({v: f"archives/media_insights/kx_media_dcr_{v}.tar.gz" for v in ("v3", "v4", "v5")})

ALL_V0 = ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS", "ENABLE_RETARGETING", "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET",
          "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS"]
ALL_V3 = ALL_V0 + ["HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS", "ENABLE_DATA_PARTNER", "ENABLE_EXCLUDE_SEED_AUDIENCE",
                   "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD", "ENABLE_EXCLUSION_TARGETING",
                   "ENABLE_EXTENDED_LAL_QUALITY_STATS"]


def compile_room(version, features=(), **fields):
    """The compiled room's bytes: every compute's package archive ships, so each compiles."""
    return m.compile_media_insights_dcr_serialized(json.dumps(document(features, compute_version=version, **fields)))


GOLDEN_ROOMS = [
    ("v0_no_features", "v0", [], {}),
    ("v0_all_features", "v0", ALL_V0, {"hashMatchingIdWith": "SHA256_HEX",
                                       "modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": []}}),
    ("v1_all_features", "v1", ALL_V0 + ["HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS", "ENABLE_EXCLUDE_SEED_AUDIENCE"], {}),
    ("v2_no_features", "v2", [], {}),
    ("v2_data_partner_download", "v2",
     ALL_V0 + ["HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS", "ENABLE_DATA_PARTNER", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"],
     {"dataPartnerEmails": ["dp@x", "pub@x"], "rateLimitPublishDataWindowSeconds": 60}),
    ("v2_retargeting_download", "v2", ["ENABLE_RETARGETING", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"], {}),
    ("v3_no_features", "v3", [], {}),
    ("v3_all_features", "v3", ALL_V3, {"dataPartnerEmails": ["dp@x"], "hashMatchingIdWith": "SHA256_HEX",
                                       "modelEvaluation": {"preScopeMerge": [], "postScopeMerge": ["ROC_CURVE"]}}),
    ("v3_exclusion_download", "v3", ["ENABLE_EXCLUSION_TARGETING", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"], {}),
    ("v3_lookalike_evaluation", "v3", ["ENABLE_LOOKALIKE", "ENABLE_MODEL_PERFORMANCE_EVALUATION",
                                       "HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS"], {}),
    ("v4_all_features", "v4", ALL_V3 + ["ENABLE_BATCHED_XGB_TRAINING", "ENABLE_UPDATED_INSIGHTS_PRIVACY_POLICY"],
     {"dataPartnerEmails": ["dp@x"], "hashMatchingIdWith": "SHA256_HEX",
      "modelEvaluation": {"preScopeMerge": [], "postScopeMerge": ["ROC_CURVE"]}}),
    ("v4_retargeting_insights", "v4", ["ENABLE_RETARGETING", "ENABLE_INSIGHTS"], {}),
    ("v5_no_features", "v5", [], {}),
    ("v5_all_features", "v5", ALL_V3 + ["FIXED_SEED_AUDIENCE_SIZE_FILTER_BUG"],
     {"dataPartnerEmails": ["dp@x"], "modelEvaluation": {"preScopeMerge": ["JACCARD"], "postScopeMerge": []}}),
]


@pytest.mark.parametrize("name,version,features,fields", GOLDEN_ROOMS, ids=[g[0] for g in GOLDEN_ROOMS])
def test_golden_rooms(pb, name, version, features, fields):
    data = compile_room(version, features, **fields)
    check_golden(f"{name}.txt", dump_room(pb, data))
    room = parse_room(pb, data)
    nodes = {e.id: e.compute_node for e in room.initial_configuration.elements if e.HasField("compute_node")}
    content = pb["worker_configs"].StaticContentConfiguration()
    content.ParseFromString(length_delimited(nodes["kx_media_dcr"].branch.config))
    assert content.data.content == (ASSETS / ARCHIVES[version]).read_bytes()


def elements(pb, data):
    return {e.id: e for e in parse_room(pb, data).initial_configuration.elements}


def mounts(pb, room, node):
    task = pb["worker_configs"].ContainerWorkerConfiguration()
    task.ParseFromString(length_delimited(room[node].compute_node.branch.config))
    return [(x.path, x.dependency) for x in task.task.mounts]


def grants(room, prefix, email):
    from mi_helpers import permission_text
    return [permission_text(p) for p in room[prefix + email].user_permission.permissions]


SCRIPT_CHOICES = [
    ("v0", "overlap_basic_script.py", "media_insights/overlap_basic_v0.py"),
    ("v1", "overlap_basic_script.py", "media_insights/overlap_basic_v1.py"),
    ("v2", "overlap_basic_script.py", "media_insights/overlap_basic_v1.py"),
    ("v1", "compute_insights_script.py", "media_insights/compute_insights_v1.py"),
    ("v1", "get_audience_user_list_script.py", "media_insights/get_audience_user_list_v0.py"),
    ("v2", "get_audience_user_list_script.py", "media_insights/get_audience_user_list_v2.py"),
    ("v2", "get_audience_user_list_for_advertiser_script.py",
     "media_insights/get_audience_user_list_for_advertiser_v2.py"),
    ("v2", "ingest_matching_script", "media_insights/ingest_matching.py"),
    ("v0", "get_audiences_for_publisher_script.py", "media_insights/get_audiences_for_publisher.py"),
    ("v3", "compute_available_audiences_script.py", "media_insights/compute_available_audiences_v3.py"),
    ("v3", "get_audience_user_list_for_advertiser_script.py",
     "media_insights/get_audience_user_list_for_advertiser_v3.py"),
    ("v3", "compute_insights_script.py", "media_insights/compute_insights_v1.py"),
    ("v3", "ingest_matching_script", "media_insights/ingest_matching.py"),
    ("v4", "ingest_matching_script", "media_insights/ingest_matching_v4.py"),
    ("v4", "compute_insights_script.py", "media_insights/compute_insights_v4.py"),
    ("v4", "get_audiences_for_advertiser_script.py", "media_insights/get_audiences_for_advertiser_v3.py"),
    ("v5", "get_audience_user_list_script.py", "media_insights/get_audience_user_list_v4.py"),
    ("v5", "overlap_basic_script.py", "media_insights/overlap_basic_v4.py"),
]


@pytest.mark.parametrize("version,node,asset", SCRIPT_CHOICES)
def test_script_nodes_hold_their_assets(pb, version, node, asset):
    features = ["ENABLE_INSIGHTS", "ENABLE_RETARGETING", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"]
    room = elements(pb, compile_room(version, features))
    content = pb["worker_configs"].StaticContentConfiguration()
    content.ParseFromString(length_delimited(room[node].compute_node.branch.config))
    assert content.data.content == script_bytes(ASSETS / asset)


CONFIG_FILES = [
    ("v0", [], None,
     '{"modelEvaluation":null,"enableDebugMode":false,"enableRetargeting":false,"enableInsights":false,'
     '"enableLookalike":false}'),
    ("v1", ["HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS"], None,
     '{"modelEvaluation":null,"enableDebugMode":false,"enableRetargeting":false,"enableInsights":false,'
     '"enableLookalike":false,"hideAbsoluteValuesFromInsights":true}'),
    ("v2", ["ENABLE_DEBUG_MODE", "enable_lookalike", "ENABLE_INSIGHTS "], {"preScopeMerge": [], "postScopeMerge": []},
     '{"modelEvaluation":{"preScopeMerge":[],"postScopeMerge":[]},"enableDebugMode":true,'
     '"enableRetargeting":false,"enableInsights":false,"enableLookalike":false,'
     '"hideAbsoluteValuesFromInsights":false}'),
    ("v3", [], None,
     '{"modelEvaluation":null,"enableDebugMode":false,"enableRetargeting":false,"enableInsights":false,'
     '"enableLookalike":false,"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":false}'),
    ("v4", ["ENABLE_EXCLUSION_TARGETING", "ENABLE_RETARGETING", "ENABLE_BATCHED_XGB_TRAINING"],
     {"preScopeMerge": ["JACCARD"], "postScopeMerge": []},
     '{"modelEvaluation":{"preScopeMerge":["JACCARD"],"postScopeMerge":[]},"enableDebugMode":false,'
     '"enableRetargeting":true,"enableInsights":false,"enableLookalike":false,'
     '"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":true}'),
    ("v2", ["ENABLE_EXCLUSION_TARGETING"], None,
     '{"modelEvaluation":null,"enableDebugMode":false,"enableRetargeting":false,"enableInsights":false,'
     '"enableLookalike":false,"hideAbsoluteValuesFromInsights":false}'),
]


@pytest.mark.parametrize("version,features,evaluation,text", CONFIG_FILES)
def test_configuration_file(pb, version, features, evaluation, text):
    room = elements(pb, compile_room(version, features, modelEvaluation=evaluation))
    content = pb["worker_configs"].StaticContentConfiguration()
    content.ParseFromString(length_delimited(room["lm_dcr_config.json"].compute_node.branch.config))
    assert content.data.content == text.encode()


@pytest.mark.parametrize("version", ["v0", "v2"])
def test_optional_mounts_follow_the_features(pb, version):
    package = [("kx_media_dcr.tar.gz", "kx_media_dcr"), ("lm_dcr_config.json", "lm_dcr_config.json")]
    head = [("run.py", "get_audience_user_list_script.py"), ("activated_audiences.json", "activated_audiences.json"),
            ("requested_audience.json", "requested_audience.json")] + package
    retarget = elements(pb, compile_room(version, ["ENABLE_RETARGETING"]))
    assert mounts(pb, retarget, "compute_available_audiences") == (
        [("run.py", "compute_available_audiences_script.py"), ("overlap_basic", "overlap_basic")] + package)
    assert mounts(pb, retarget, "get_audience_user_list") == head + [("overlap_basic", "overlap_basic")]
    assert "score_users" not in retarget
    lookalike = elements(pb, compile_room(version, ["ENABLE_LOOKALIKE"]))
    assert mounts(pb, lookalike, "compute_available_audiences") == (
        [("run.py", "compute_available_audiences_script.py"), ("score_users", "score_users")] + package)
    assert mounts(pb, lookalike, "get_audience_user_list") == head + [
        ("persist_lookalike_audience_users", "persist_lookalike_audience_users")]
    alone = elements(pb, compile_room(version, ["ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_INSIGHTS"]))
    assert "retrieve_model_quality_report" not in alone and "compute_insights" in alone
    assert "get_audience_user_list" not in alone


PACKAGE = [("kx_media_dcr.tar.gz", "kx_media_dcr"), ("lm_dcr_config.json", "lm_dcr_config.json")]
AVAILABLE = ("run.py", "compute_available_audiences_script.py")
USER_LIST = [("run.py", "get_audience_user_list_script.py"), ("activated_audiences.json", "activated_audiences.json"),
             ("requested_audience.json", "requested_audience.json")] + PACKAGE + [("ingest_matching", "ingest_matching")]
OVERLAP, SCORES = ("overlap_basic", "overlap_basic"), ("score_users", "score_users")
PERSISTED = ("persist_lookalike_audience_users", "persist_lookalike_audience_users")
TARGETING_MOUNTS = [
    (["ENABLE_LOOKALIKE"], [AVAILABLE, SCORES] + PACKAGE, USER_LIST + [PERSISTED]),
    (["ENABLE_RETARGETING"], [AVAILABLE] + PACKAGE + [OVERLAP], USER_LIST + [OVERLAP]),
    (["ENABLE_EXCLUSION_TARGETING"], [AVAILABLE, ("ingest_matching", "ingest_matching")] + PACKAGE + [OVERLAP],
     USER_LIST + [OVERLAP]),
    (["ENABLE_EXCLUSION_TARGETING", "ENABLE_RETARGETING", "ENABLE_LOOKALIKE"],
     [AVAILABLE, SCORES, ("ingest_matching", "ingest_matching")] + PACKAGE + [OVERLAP],
     USER_LIST + [PERSISTED, OVERLAP]),
]


@pytest.mark.parametrize("version", ["v3", "v4", "v5"])
@pytest.mark.parametrize("features,available,user_list", TARGETING_MOUNTS)
def test_targeting_mounts(pb, version, features, available, user_list):
    room = elements(pb, compile_room(version, features))
    assert mounts(pb, room, "compute_available_audiences") == available
    assert mounts(pb, room, "get_audience_user_list") == user_list
    assert ("score_users_for_model_evaluation" in room) == ("ENABLE_LOOKALIKE" in features)


def memory(pb, room, node):
    task = pb["worker_configs"].ContainerWorkerConfiguration()
    task.ParseFromString(length_delimited(room[node].compute_node.branch.config))
    return task.task.HasField("minimumContainerMemorySize")


@pytest.mark.parametrize("version,sized,dataset", [("v3", True, "csv"), ("v4", False, "parquet"),
                                                   ("v5", False, "parquet")])
def test_spark_computes_size_nothing_and_validate_into_parquet(pb, version, sized, dataset):
    room = elements(pb, compile_room(version, ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS"]))
    for node in ("ingest_audiences", "ingest_matching", "compute_relevant_users", "prepare_training_data",
                 "compute_insights"):
        assert memory(pb, room, node) == sized
    assert not memory(pb, room, "score_users_for_model_evaluation")
    assert f"/output/dataset.{dataset}".encode() in room["audiences_validation"].compute_node.branch.config


V3_ADVERTISER = ["retrieve_data_room_permission", "update_data_room_status_permission",
                 "retrieve_published_datasets_permission", "execute compute_overlap_statistics",
                 "result compute_overlap_statistics", "retrieve_audit_log_permission"]
ADVERTISER_DATA = ["execute ingest_audiences_report", "result ingest_audiences_report",
                   "execute audiences_validation_report", "result audiences_validation_report", "leaf audiences"]
MODEL_QUALITY = ["execute retrieve_model_quality_report", "result retrieve_model_quality_report",
                 "retrieve_data_room_permission", "retrieve_published_datasets_permission"]
MQ = "permission_korvantix_model-quality@korvantix.com"


@pytest.mark.parametrize("version", ["v3", "v4", "v5"])
def test_model_quality_participant(pb, version):
    """The model-quality report goes to the model-quality participant alone, which stands
    last in the room exactly when lookalike models are evaluated."""
    room = elements(pb, compile_room(version, ["ENABLE_LOOKALIKE", "ENABLE_MODEL_PERFORMANCE_EVALUATION",
                                               "ENABLE_DEBUG_MODE"]))
    assert list(room)[-1] == MQ and room[MQ].user_permission.email == "model-quality@korvantix.com"
    assert grants(room, "permission_korvantix_", "model-quality@korvantix.com") == MODEL_QUALITY
    assert "execute retrieve_model_quality_report" not in grants(room, "permission_advertiser_", "adv@x")
    assert mounts(pb, room, "retrieve_model_quality_report") == [
        ("run.py", "retrieve_model_quality_report_script.py"), SCORES,
        ("score_users_for_model_evaluation", "score_users_for_model_evaluation")] + PACKAGE
    for features in (["ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_RETARGETING"], ["ENABLE_LOOKALIKE"]):
        room = elements(pb, compile_room(version, features))
        assert MQ not in room and "retrieve_model_quality_report" not in room


@pytest.mark.parametrize("version", ["v3", "v4", "v5"])
def test_grants_without_features_and_with_data_partner(pb, version):
    room = elements(pb, compile_room(version, []))
    assert grants(room, "permission_advertiser_", "adv@x") == V3_ADVERTISER + ADVERTISER_DATA
    assert grants(room, "permission_publisher_", "pub@x") == V3_ADVERTISER[:5] + [
        "leaf matching", "leaf segments", "leaf demographics", "leaf embeddings", "retrieve_audit_log_permission",
        "execute_development_compute_permission"]
    observer = [g for g in V3_ADVERTISER if g != "update_data_room_status_permission"]
    assert grants(room, "permission_observer_", "obs@x") == observer
    assert grants(room, "permission_agency_", "agency@x") == V3_ADVERTISER
    room = elements(pb, compile_room(version, ["ENABLE_DATA_PARTNER", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"],
                                     dataPartnerEmails=["dp@x", "pub@x"]))
    assert grants(room, "permission_advertiser_", "adv@x") == V3_ADVERTISER + ["execute_development_compute_permission"]
    assert grants(room, "permission_data_partner_", "pub@x") == observer + ADVERTISER_DATA
    assert [k for k in room if k.startswith("permission_")][-2:] == [
        "permission_data_partner_dp@x", "permission_data_partner_pub@x"]
    assert "get_audience_user_list_for_advertiser" not in room


@pytest.mark.parametrize("version", ["v3", "v5"])
def test_exclusion_targeting_opens_the_audiences(pb, version):
    data = compile_room(version, ["ENABLE_EXCLUSION_TARGETING", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"])
    room = elements(pb, data)
    ids = [e.id for e in parse_room(pb, data).initial_configuration.elements]
    assert [k for k in ids if k == "requested_audience.json" or k.startswith("get_") and "_script" not in k] == [
        "get_audiences_for_advertiser", "get_audiences_for_publisher", "requested_audience.json",
        "get_audience_user_list", "requested_audience.json", "get_audience_user_list_for_advertiser"]
    assert mounts(pb, room, "get_audience_user_list_for_advertiser") == [
        ("run.py", "get_audience_user_list_for_advertiser_script.py"),
        ("get_audiences_for_advertiser", "get_audiences_for_advertiser"),
        ("requested_audience.json", "requested_audience.json")] + PACKAGE + [
        ("ingest_matching", "ingest_matching"), OVERLAP]
    assert grants(room, "permission_agency_", "agency@x")[-5:] == [
        "execute get_audiences_for_advertiser", "result get_audiences_for_advertiser", "leaf activated_audiences.json",
        "execute get_audience_user_list_for_advertiser", "result get_audience_user_list_for_advertiser"]
    # Before v3 the feature is unknown and opens nothing.
    assert "get_audience_user_list" not in elements(pb, compile_room("v2", ["ENABLE_EXCLUSION_TARGETING"]))


def test_spark_computes_differ_from_v3_only_in_contents(pb):
    """The same compute and features give v4 and v5 rooms that list the same elements as
    v3 but for the validation of the audiences, with the same grants."""
    features = ALL_V3
    v3, v4, v5 = (elements(pb, compile_room(v, features, dataPartnerEmails=["dp@x"])) for v in ("v3", "v4", "v5"))
    assert list(v4) == list(v5)
    strip = [k for k in v3 if not k.startswith("audiences_validation") and not k.startswith("validation")]
    assert strip == [k for k in v4 if not k.startswith("audiences_validation") and not k.startswith("validation")]
    for key in (k for k in v3 if k.startswith("permission_")):
        assert v3[key] == v4[key] == v5[key]


def test_v0_and_v1_grant_the_same_permissions(pb):
    features = ALL_V0 + ["HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS"]
    v0, v1 = (elements(pb, compile_room(v, features)) for v in ("v0", "v1"))
    for prefix, email in [("permission_advertiser_", "adv@x"), ("permission_publisher_", "pub@x"),
                          ("permission_observer_", "obs@x"), ("permission_agency_", "agency@x")]:
        assert grants(v0, prefix, email) == grants(v1, prefix, email)
    assert list(v0) == list(v1)


def test_v2_audiences_upload_goes_to_the_data_partner(pb):
    upload = ["execute ingest_audiences_report", "result ingest_audiences_report",
              "execute audiences_validation_report", "result audiences_validation_report", "leaf audiences"]
    without = elements(pb, compile_room("v2", []))
    assert grants(without, "permission_advertiser_", "adv@x")[-5:] == upload
    assert grants(without, "permission_publisher_", "pub@x")[-1] == "execute_development_compute_permission"
    assert not any(k.startswith("permission_data_partner_") for k in without)
    with_dp = elements(pb, compile_room("v2", ["ENABLE_DATA_PARTNER", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"],
                                        dataPartnerEmails=["dp@x"]))
    assert not set(upload) & set(grants(with_dp, "permission_advertiser_", "adv@x"))
    assert grants(with_dp, "permission_data_partner_", "dp@x") == [
        "retrieve_data_room_permission", "retrieve_published_datasets_permission",
        "execute compute_overlap_statistics", "result compute_overlap_statistics", "retrieve_audit_log_permission",
    ] + upload
    assert "execute_development_compute_permission" in grants(with_dp, "permission_agency_", "agency@x")
    assert list(with_dp)[-1] == "permission_data_partner_dp@x"


def test_debug_mode_exports_every_python_node(pb):
    room = elements(pb, compile_room("v0", ["ENABLE_DEBUG_MODE"]))
    python = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching",
              "compute_relevant_users", "overlap_basic", "compute_overlap_statistics"]
    exported = [k for k in room if k.endswith("_log") or k.endswith("_timer_report")]
    assert exported == [f"{n}{s}" for n in python for s in ("_log", "_timer_report")]
    observer = grants(room, "permission_observer_", "obs@x")
    assert len(observer) == 32 + 5 and observer[:4] == [
        "execute ingest_demographics_log", "result ingest_demographics_log",
        "execute ingest_demographics_timer_report", "result ingest_demographics_timer_report"]


def test_rate_limits_only_on_the_dataset_leaves(pb):
    room = elements(pb, compile_room("v2", ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_RETARGETING"],
                                     rateLimitPublishDataWindowSeconds=0, rateLimitPublishDataNumPerWindow=3))
    limited = {k for k, e in room.items() if e.HasField("compute_node") and e.compute_node.HasField("rate_limiting")}
    assert limited == {"audiences", "matching", "segments", "demographics", "embeddings"}
    window = room["matching"].compute_node.rate_limiting.window
    assert (window.time_window_seconds, window.num_max_executions) == (0, 3)


PARTICIPANT_ERRORS = [
    ({"advertiserEmails": []}, "User adv@x is set as the main advertiser, however is not listed in the "
                               "advertiser list []"),
    ({"advertiserEmails": ["Adv@x", 'q"\\\n'], "publisherEmails": []},
     'User adv@x is set as the main advertiser, however is not listed in the advertiser list ["Adv@x", "q\\"\\\\\\n"]'),
    ({"publisherEmails": ["other@x"]},
     'User pub@x is set as the main publisher, however is not listed in the publisher list ["other@x"]'),
    ({"observerEmails": ["agency@x"]}, "User agency@x cannot have multiple roles"),
    ({"observerEmails": ["x@x", "pub@x"], "agencyEmails": ["adv@x"]}, "User adv@x cannot have multiple roles"),
    ({"publisherEmails": ["pub@x", "adv@x"]}, "User adv@x cannot have multiple roles"),
]


@pytest.mark.parametrize("version", ["v0", "v2", "v3", "v5"])
@pytest.mark.parametrize("fields,message", PARTICIPANT_ERRORS)
def test_participant_errors(version, fields, message):
    compile_room(version)
    text = json.dumps(document(compute_version=version, **fields))
    assert raises(m.compile_media_insights_dcr_serialized, text) == COMPILE + message


def test_participants_without_errors(pb):
    room = parse_room(pb, compile_room("v2", ["ENABLE_DATA_PARTNER"], publisherEmails=["pub@x", "pub@x"],
                                       observerEmails=[], agencyEmails=[], dataPartnerEmails=["pub@x"]))
    users = [e.id for e in room.initial_configuration.elements if e.id.startswith("permission_")]
    assert users == ["permission_advertiser_adv@x", "permission_publisher_pub@x", "permission_publisher_pub@x",
                     "permission_data_partner_pub@x"]
    assert raises(m.compile_media_insights_dcr_serialized,
                  json.dumps(document(["ENABLE_DATA_PARTNER"], compute_version="v2"))) == (
        COMPILE + "Data partner emails not provided")
    room = elements(pb, compile_room("v2", ["ENABLE_DATA_PARTNER"], dataPartnerEmails=[]))
    assert list(room)[-1] == "permission_agency_agency@x"


def spec(text, worker=1, name="driver"):
    return {"id": name, "attestationProtoBase64": text, "workerProtocol": worker}


ATTESTATION_ERRORS = [
    ({"driverEnclaveSpecification": spec("A")}, "Failed to decode attestation specification: "
                                                "Encoded text cannot have a 6-bit remainder."),
    ({"pythonEnclaveSpecification": spec("*A==")}, "Failed to decode attestation specification: "
                                                   "Invalid byte 42, offset 0."),
    ({"driverEnclaveSpecification": spec(base64.b64encode(b"\x05\x00").decode()), "advertiserEmails": []},
     "failed to decode Protobuf message: buffer underflow"),
]


@pytest.mark.parametrize("fields,message", ATTESTATION_ERRORS)
def test_attestation_errors_come_first(fields, message):
    compile_room("v1")
    text = json.dumps(document(compute_version="v1", **fields))
    assert raises(m.compile_media_insights_dcr_serialized, text) == COMPILE + message


@pytest.mark.parametrize("version", sorted(ARCHIVES))
def test_every_compute_ships_and_embeds_its_package(pb, version):
    """Every compute's package archive ships and the room carries exactly its bytes; a missing
    or unembedded archive fails here rather than passing as not landed."""
    assert (ASSETS / ARCHIVES[version]).is_file(), ARCHIVES[version]
    room = elements(pb, compile_room(version))
    content = pb["worker_configs"].StaticContentConfiguration()
    content.ParseFromString(length_delimited(room["kx_media_dcr"].compute_node.branch.config))
    assert content.data.content == (ASSETS / ARCHIVES[version]).read_bytes()


def test_retrieved_room_is_verified_by_recompiling(pb):
    doc = document(["ENABLE_INSIGHTS"], compute_version="v1")
    data = compile_room("v1", ["ENABLE_INSIGHTS"])
    room = parse_room(pb, data)
    request = json.dumps({"retrieveDataRoom": {"dataRoomIdHex": "00"}})
    response = pb["orx"].OrxResponse()
    response.retrieve_data_room_response.data_room.CopyFrom(room)
    stored = dict(doc)
    stored["v0"] = dict(doc["v0"], extra=1)
    response.retrieve_data_room_response.high_level_representation = json.dumps(stored).encode()
    from test_mi_requests import delimited
    answer = m.decompile_media_insights_response_serialized(request, delimited(response))
    assert answer == '{"retrieveDataRoom":{"dataRoom":%s}}' % json.dumps(doc, separators=(",", ":"))
    response.retrieve_data_room_response.data_room.description = "changed"
    error = raises(m.decompile_media_insights_response_serialized, request, delimited(response))
    assert error.startswith("Failed to decompile MIDCR response: The recompiled Media DCR representation did not "
                            "reproduce, verification failed\nGot:\n")
    got, recompiled = error.split("\nRecompiled:\n")
    assert 'description: "changed"' in got and 'description: "Media room"' in recompiled


def test_a_large_retrieved_room_that_differs_in_its_last_element_shows_it_on_both_sides():
    """1,000 participants per role (14 MB, some 200 MB in the pretty rendering): the message
    shows the region of the last participant's element on both sides."""
    from test_mi_requests import varint
    roles = ("publisher", "advertiser", "observer", "agency", "partner")
    emails = {role: ["%s%04d@example.com" % (role, k) for k in range(1000)] for role in roles}
    doc = create("v5", mainPublisherEmail=emails["publisher"][0], mainAdvertiserEmail=emails["advertiser"][0],
                 publisherEmails=emails["publisher"], advertiserEmails=emails["advertiser"],
                 observerEmails=emails["observer"], agencyEmails=emails["agency"], enableDataPartner=True,
                 dataPartnerEmails=emails["partner"], enableInsights=True, enableLookalike=True,
                 enableRetargeting=True, enableDebugMode=True)
    room = length_delimited(m.compile_media_insights_dcr_serialized(json.dumps(doc)))
    assert len(room) > 14000000
    # The data partners' elements close the room; the stored document names another last one.
    doc["v0"]["compute"]["v5"]["dataPartnerEmails"][-1] = "renamed@example.com"

    def field(number, payload):
        return varint(number << 3 | 2) + varint(len(payload)) + payload

    response = field(3, field(1, room) + field(3, json.dumps(doc).encode()))
    request = json.dumps({"retrieveDataRoom": {"dataRoomIdHex": "00"}})
    error = raises(m.decompile_media_insights_response_serialized, request, varint(len(response)) + response)
    assert error.startswith("Failed to decompile MIDCR response: The recompiled Media DCR representation did not "
                            "reproduce, verification failed\nGot:\n(")
    (before, got, _), (recompiled_before, recompiled, after) = shown_sides(error, "\nGot:\n", "\nRecompiled:\n")
    assert before == recompiled_before > 100000000
    assert 'email: "partner0999@example.com"' in got and 'email: "renamed@example.com"' in recompiled
    assert "renamed@" not in got and "partner0999@" not in recompiled
