"""Each named failure of the package and the scripts, as a participant would see it."""
import io
import json
import tarfile

import pytest

from mi_package_rooms import room_config

# The first and the last script set, over both archives.
VERSIONS = ["v0", "v3"]


def no_segments(room):
    room.outputs.pop("ingest_segments")
    return "compute_insights"


def no_population(room):
    room.outputs.pop("ingest_segments")
    return "compute_relevant_users"


def no_config(room):
    room.config = None
    return "ingest_audiences"


def unknown_evaluation(room):
    room.config = room_config(room.version, model_evaluation={"preScopeMerge": ["FOO"], "postScopeMerge": []})
    return "ingest_audiences"


def no_activation(room):
    room.config = room_config(room.version, lookalike=False, retargeting=False)
    return "compute_available_audiences"


def no_quality(room):
    room.config = room_config(room.version, model_evaluation=None)
    room.run("score_users")
    # From v3 on the report reads the evaluation node, which always evaluates: hand it the
    # output of a scoring without evaluation instead.
    room.outputs["score_users_for_model_evaluation"] = room.outputs["score_users"]
    return "retrieve_model_quality_report"


def unscored_type(room):
    room.publish("activated_audiences.json", json.dumps({"activated_audiences": [
        {"audience_type": "hats", "activation_type": "lookalike", "reach": 3, "exclude_seed_audience": True}]}))
    return "persist_lookalike_audience_users"


def unknown_retarget_type(room):
    room.publish("activated_audiences.json", json.dumps({"activated_audiences": [
        {"audience_type": "hats", "activation_type": "retarget", "is_published": True}]}))
    room.publish("requested_audience.json", json.dumps(
        {"audience_type": "hats", "activation_type": "retarget", "reach": None}))
    return "get_audience_user_list"


def zero_embeddings(room):
    room.publish("embeddings", "u1,web\nu2,web\n")
    return "ingest_embeddings"


def ragged_matching(room):
    room.publish("matching", "u1,m1\nu2,m2,extra\n")
    return "ingest_matching"


def bad_reach(room):
    room.publish("activated_audiences.json", json.dumps({"activated_audiences": [
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 101, "exclude_seed_audience": True}]}))
    return "persist_lookalike_audience_users"


def reach_not_on_offer(reach):
    def setup(room):
        room.publish("activated_audiences.json", json.dumps({"activated_audiences": [
            {"audience_type": "shoes", "activation_type": "lookalike", "reach": reach, "exclude_seed_audience": True}]}))
        return "persist_lookalike_audience_users"
    setup.__name__ = f"reach_{reach}_not_on_offer"
    return setup


def binary_matching(room):
    room.publish("matching", b"u1,\xff\xfe\n")
    return "ingest_matching"


def broken_activation_file(room):
    room.publish("activated_audiences.json", '{"activated_audiences": [')
    return "persist_lookalike_audience_users"


def activation_entries_not_objects(room):
    room.publish("activated_audiences.json", '{"activated_audiences": [1, 2]}')
    return "persist_lookalike_audience_users"


def broken_config(room):
    room.config = '{"enableDebugMode": tru'
    return "ingest_audiences"


def config_flag_missing(room):
    room.config = '{"modelEvaluation": null, "enableDebugMode": false}'
    return "ingest_audiences"


CASES = [
    (no_segments, "Computation of data insights requires segments information"),
    (no_population, "Computing the population of publisher users requires either segments or embeddings information"),
    (no_config, "Cannot load config from path '{root}/input/lm_dcr_config.json' as it does not exist"),
    (unknown_evaluation, "Unsupported evaluation type: FOO"),
    (no_activation, "This data room was not configured to support any activation scheme"),
    (no_quality, "No model performance report found in result of score_users"),
    (unscored_type, "No set of scored users exists for requested audience type 'hats'"),
    (unknown_retarget_type, "Audience type 'hats' does not exist"),
    (zero_embeddings, "Number of embeddings cannot be zero"),
    (ragged_matching, "Data import failed: row 2 has 3 fields, expected 2"),
    (bad_reach, "The reach of a lookalike audience must be a number between 0 and 100"),
    # The offer lists whole reaches up to the addressable share (30%): a list beyond it (the
    # whole addressable audience) or between two of them was created all the same.
    (reach_not_on_offer(50), "The lookalike audience at the requested reach is not on offer"),
    (reach_not_on_offer(7.5), "The lookalike audience at the requested reach is not on offer"),
    (binary_matching, "The table 'matching' is not UTF-8 text at line 1"),
    (broken_activation_file, "The activated audiences file is not valid JSON"),
    (activation_entries_not_objects, "The activated audiences file must hold a list of audience objects"),
    (broken_config, "The configuration file is not valid JSON"),
    (config_flag_missing, "The configuration has no member 'enableRetargeting'"),
]


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("setup,message", CASES, ids=[c[0].__name__ for c in CASES])
def test_named_error(rooms, version, setup, message):
    room = rooms.derive(version)
    node = setup(room)
    result = room.run(node, expect_ok=False)
    assert result.returncode == 1
    assert result.safe_error == message.format(root=room.root / node), result.stderr
    assert "Traceback" not in result.stderr


def test_unsafe_archive_members_are_refused(rooms, tmp_path):
    room = rooms.derive("v1")
    for name, kind in [("../escaped.py", tarfile.REGTYPE), ("/tmp/absolute.py", tarfile.REGTYPE),
                       ("kx_media_dcr/link.py", tarfile.SYMTYPE)]:
        stream = io.BytesIO()
        with tarfile.open(fileobj=stream, mode="w:gz") as tar:
            info = tarfile.TarInfo(name)
            info.type = kind
            if kind == tarfile.SYMTYPE:
                info.linkname = "/etc/passwd"
            data = b"print('ran')\n"
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
        room.archive = tmp_path / "evil.tar.gz"
        room.archive.write_bytes(stream.getvalue())
        result = room.run("ingest_audiences", expect_ok=False)
        assert result.returncode != 0
        assert "The package archive holds a member that cannot be unpacked safely" in result.stderr
        assert not (room.root / "ingest_audiences" / "escaped.py").exists()
        assert not list((room.root / "ingest_audiences" / "tmp").rglob("*.py"))
