"""Lookalike rooms of every version compiled end to end through the module, frozen as
golden bytes, and the requests and responses that carry a whole room.

A version whose package archive is not in the module yet is refused as not available;
its tests check that refusal and skip the rest. Set PVL_UPDATE_GOLDEN=1 to rewrite the
golden files once the archives' bytes change (their graphs are frozen separately, by the
native tests, with a stand-in archive)."""
import json
import os
import sys
from pathlib import Path

import pytest

from _pvl_py import (compile_lookalike_media_data_room_serialized, compile_lookalike_media_request_serialized,
                     create_lookalike_media_data_room_serialized, decompile_lookalike_media_response_serialized)

from lookalike_pb import delimited, message, parse, undelimit
from lookalike_rooms import create_compute, flat_room, text

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from script_assets import script_bytes  # noqa: E402

GOLDEN = Path(__file__).resolve().parents[2] / "golden" / "lookalike_media"
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["JACCARD"]}

# Version, document and the number of configuration elements before the user permissions.
ROOMS = {
    "room_v0": ({"v0": flat_room(enableAuditLogRetrieval=True)}, 48),
    "room_v1": ({"v1": flat_room(enableDevComputations=True)}, 48),
    "room_v2": ({"v2": flat_room(hashMatchingIdWith="SHA256_HEX")}, 51),
    "compute_v0": ({"v3": {"v0": create_compute(0, enableAuditLogRetrieval=True)}}, 51),
    "compute_v1": ({"v3": {"v1": create_compute(1, enableDebugMode=True, modelEvaluation=EVALUATION)}}, 83),
    "compute_v2": ({"v3": {"v2": create_compute(2, enableDevComputations=True)}}, 53),
    "compute_v3": ({"v3": {"v3": create_compute(3, modelEvaluation=EVALUATION)}}, 55),
}


def document_text(name):
    source, _ = ROOMS[name]
    return create_lookalike_media_data_room_serialized(text(source))




@pytest.mark.parametrize("name", sorted(ROOMS))
def test_room_matches_its_golden(name):
    compiled = compile_lookalike_media_data_room_serialized(document_text(name))
    room = parse("data_room.DataRoom", compiled)
    elements = room.initial_configuration.elements
    nodes = [e for e in elements if not e.HasField("user_permission")]
    assert len(nodes) == ROOMS[name][1]
    assert nodes[-1].id == "authentication_method"
    assert [e.id for e in elements[len(nodes):]] == [
        "permission_advertiser_advertiser@example.com", "permission_advertiser_advertiser2@example.com",
        "permission_publisher_publisher@example.com", "permission_observer_observer@example.com",
        "permission_agency_agency@example.com"]
    golden = GOLDEN / (name + ".bin")
    if os.environ.get("PVL_UPDATE_GOLDEN") == "1":
        golden.write_bytes(compiled)
    assert golden.exists(), "missing golden file " + str(golden)
    assert compiled == golden.read_bytes()
    assert compile_lookalike_media_data_room_serialized(document_text(name)) == compiled


@pytest.mark.parametrize("logo,password,settings", [
    (False, False, "022003"), (True, False, "0410012003"), (True, True, "06100118012003"),
    (False, True, "0418012003"),
])
def test_publish_data_room_settings(logo, password, settings):
    document = document_text("room_v2")
    compile_lookalike_media_data_room_serialized(document)
    # The caller's spacing and key order are normalised in the stored representation.
    source = json.dumps(json.loads(document), indent=2)
    request = '{"publishDataRoom": {"requirePassword": %s, "dataRoom": %s, "showOrganizationLogo": %s}}' % (
        json.dumps(password), source, json.dumps(logo))
    sent = parse("orx.OrxRequest", compile_lookalike_media_request_serialized(request, b"\x00"))
    assert sent.create_data_room_request.published_data_room_settings == bytes.fromhex(settings)
    assert sent.create_data_room_request.high_level_representation.decode() == document


@pytest.mark.parametrize("name", sorted(ROOMS))
def test_published_room_is_recompiled_when_retrieved(name):
    document = document_text(name)
    compiled = compile_lookalike_media_data_room_serialized(document)
    request = {"publishDataRoom": {"dataRoom": json.loads(document), "showOrganizationLogo": True,
                                   "requirePassword": False}}
    sent = parse("orx.OrxRequest", compile_lookalike_media_request_serialized(text(request), b"\x00"))
    create = sent.create_data_room_request
    assert create.data_room.SerializeToString() == parse("data_room.DataRoom", compiled).SerializeToString()
    assert create.high_level_representation.decode() == document

    answer = message("orx.OrxResponse")()
    answer.retrieve_data_room_response.data_room.CopyFrom(create.data_room)
    answer.retrieve_data_room_response.high_level_representation = b" " + create.high_level_representation + b"\n"
    retrieve = text({"retrieveDataRoom": {"dataRoomIdHex": "00"}})
    assert decompile_lookalike_media_response_serialized(retrieve, delimited(answer)) == (
        '{"retrieveDataRoom":{"dataRoom":' + document + "}}")

    answer.retrieve_data_room_response.data_room.name = "changed"
    with pytest.raises(OSError) as failure:
        decompile_lookalike_media_response_serialized(retrieve, delimited(answer))
    assert str(failure.value).startswith(
        "Failed to decompile LMDCR response: The recompiled Media DCR representation did not reproduce, "
        "verification failed\nGot:\n")
    assert "\nRecompiled:\n" in str(failure.value)


ASSETS = Path(__file__).resolve().parents[3] / "assets"
# Room -> (folder of its package scripts, folder of its insights scripts, archive).
PLACED = {
    "room_v0": ("kx_0.1.0", "kx_0.1.0", "kx_media_dcr-0.1.0.tar.gz"),
    "room_v1": ("kx_0.2.0", "kx_0.2.0", "kx_media_dcr-0.2.0.tar.gz"),
    "room_v2": ("kx_0.3.0", "kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz"),
    "compute_v0": ("kx_0.3.0", "kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz"),
    "compute_v1": ("configured", "configured", "kx_media_dcr-compute-v1.tar.gz"),
    "compute_v2": ("configured", "configured", "kx_media_dcr-compute-v1.tar.gz"),
    "compute_v3": ("configured", "configured_noisy", "kx_media_dcr-compute-v3.tar.gz"),
}
VIEW_SCRIPTS = {"modelled_audience_insights_view", "view_activated_audiences", "view_published_activated_audiences"}
INSIGHTS_SCRIPTS = {"consentless_overlap_insights", "modelled_audience_insights"}


@pytest.mark.parametrize("name", sorted(ROOMS))
def test_static_nodes_carry_their_assets_byte_for_byte(name):
    room = parse("data_room.DataRoom", compile_lookalike_media_data_room_serialized(document_text(name)))
    package, insights, archive = PLACED[name]
    static = {}
    for element in room.initial_configuration.elements:
        branch = element.compute_node.branch
        if element.HasField("compute_node") and element.compute_node.HasField("branch") and branch.output_format == 0:
            config = message("worker_configs.StaticContentConfiguration")()
            config.ParseFromString(undelimit(branch.config))
            static[element.id] = config
    scripts = [n for n in static if not n.startswith("__") and (n.endswith("_script") or n.endswith("_script.py"))]
    assert len(scripts) >= 15
    for node in scripts:
        base = node[:-len("_script.py")] if node.endswith(".py") else node[:-len("_script")]
        folder = "views" if base in VIEW_SCRIPTS else insights if base in INSIGHTS_SCRIPTS else package
        assert static[node].data.content == script_bytes(ASSETS / "lookalike_media" / folder / (base + ".py")), node
    assert static["kx_media_dcr"].data.content == (ASSETS / "archives" / "lookalike_media" / archive).read_bytes()
