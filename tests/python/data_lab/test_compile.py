"""Compiling data labs through the module: the dispatch over compute versions, the
refusal of an Unknown compute, and the versions whose package archive has not landed."""
import json
from pathlib import Path

import pytest

from _pvl_py import compile_data_lab_serialized, create_data_lab_serialized

from labs import compute_record, create_input, document, text

ROOT = Path(__file__).resolve().parents[3]
UNKNOWN = "Encountered an unknown compute version that is not known to this version of the compiler"
# A length-delimited AttestationSpecification with an AWS Nitro platform.
ATTESTATION = "BxoFEgNwY3I="
MEDIA_V4, MEDIA_V5 = "media_insights/kx_media_dcr_v4", "media_insights/kx_media_dcr_v5"
ARCHIVES = {3: "media_insights/kx_media_dcr_v3", 4: "media_insights/kx_media_dcr_v3", 5: MEDIA_V4, 6: MEDIA_V5, 7: MEDIA_V5,
            8: MEDIA_V5, 9: MEDIA_V5, 10: MEDIA_V5, 11: "ab_media/kx_media_dcr_v7", 12: "ab_media/kx_media_dcr_v7",
            13: "data_lab/kx_media_dcr_v13", 14: "data_lab/kx_media_dcr_v13", 15: "data_lab/kx_media_dcr_v15"}


def created(version, **switches):
    lab = json.loads(create_data_lab_serialized(text(create_input(version, **switches))))
    record = lab["v0"]["compute"]["v%d" % version]
    for key in ("driverEnclaveSpecification", "pythonEnclaveSpecification"):
        record[key]["attestationProtoBase64"] = ATTESTATION
    return lab


def missing_archives(version):
    needed = [ARCHIVES[version]] if version in ARCHIVES else []
    if version >= 13:
        needed.append("data_lab/kx_media_dcr_api")
    return [n for n in needed if not (ROOT / "assets" / "archives" / (n + ".tar.gz")).is_file()]


def varint_prefix(data):
    value, shift, i = 0, 0, 0
    while True:
        value |= (data[i] & 0x7F) << shift
        shift += 7
        i += 1
        if data[i - 1] < 0x80:
            return value, i


@pytest.mark.parametrize("version", range(16))
def test_every_version_compiles_or_waits_for_its_archive(version):
    missing = missing_archives(version)
    source = text(created(version))
    if not missing:
        encoded = compile_data_lab_serialized(source)
        length, prefix = varint_prefix(encoded)
        assert length == len(encoded) - prefix
        return
    with pytest.raises(OSError) as error:
        compile_data_lab_serialized(source)
    assert "not available yet" in str(error.value) and missing[0] in str(error.value)


@pytest.mark.parametrize("compute", [None, {"v16": compute_record()}, "v2", {"v1": {"id": "x"}}])
def test_unknown_compute_is_refused(compute):
    with pytest.raises(OSError) as error:
        compile_data_lab_serialized(text(document(compute)))
    assert str(error.value) == "Failed to compile DataLab: " + UNKNOWN


def test_repeated_features_compile_like_single_ones():
    lab = created(2)
    once = compile_data_lab_serialized(text(lab))
    lab["v0"]["features"] = lab["v0"]["features"] * 3 + ["UNRELATED"]
    assert compile_data_lab_serialized(text(lab)) == once


def test_features_do_not_change_a_legacy_room():
    lab = created(1)
    plain = compile_data_lab_serialized(text(lab))
    lab["v0"]["features"] = ["FORCE_SPARK_VALIDATION", "DROP_INVALID_ROWS"]
    assert compile_data_lab_serialized(text(lab)) == plain


@pytest.mark.parametrize("base64_text,message", [
    ("a*", "Failed to decode attestation specification: Invalid byte 42, offset 1."),
    ("QUJD", "failed to decode Protobuf message: buffer underflow"),
    ("", "failed to decode Protobuf message: invalid varint"),
])
def test_attestation_failures(base64_text, message):
    lab = created(0)
    lab["v0"]["compute"]["v0"]["driverEnclaveSpecification"]["attestationProtoBase64"] = base64_text
    with pytest.raises(OSError) as error:
        compile_data_lab_serialized(text(lab))
    assert str(error.value) == "Failed to compile DataLab: " + message


def test_embeddings_bound():
    lab = created(2)
    lab["v0"]["compute"]["v2"]["numEmbeddings"] = 4097
    with pytest.raises(OSError) as error:
        compile_data_lab_serialized(text(lab))
    assert str(error.value) == ("Failed to compile DataLab: Cannot compile a data lab with 4097 embeddings: "
                                "at most 4096 are supported")
    lab = created(2, has_embeddings=False)
    lab["v0"]["compute"]["v2"]["numEmbeddings"] = 18446744073709551615
    assert compile_data_lab_serialized(text(lab))


def test_document_errors_carry_the_prefix():
    with pytest.raises(OSError) as error:
        compile_data_lab_serialized("{")
    assert str(error.value) == "Failed to compile DataLab: EOF while parsing a value at line 1 column 1"


@pytest.mark.parametrize("version", range(3, 11))
def test_media_builds_are_placed_whole(version):
    """Computes v3 and v4 carry the media insights v3 build, v5 the v4 build and v6 to v10 the
    v5 build, each byte for byte and no other."""
    encoded = compile_data_lab_serialized(text(created(version)))
    builds = {name: (ROOT / "assets" / "archives" / (name + ".tar.gz")).read_bytes()
              for name in ("media_insights/kx_media_dcr_v3", MEDIA_V4, MEDIA_V5)}
    assert [name for name, data in builds.items() if data in encoded] == [ARCHIVES[version]]
