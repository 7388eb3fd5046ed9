"""Malformed datasets through the validation path of compiled rooms, every driver script.

Each room is the module's own output; the enclave runner runs the table's validation,
report and check nodes on one shape of validation_shapes.py at a time, with the stand-in
of the worker image's validation program. Whatever the shape, the validation node
completes; the report holds the program's findings and the duplicate rows that the
driver's uniqueness check records where it searches (v2: each repetition after a value's
first row; later drivers: every row of a repeated value), the check node fails exactly when
the outcome is "FAILED", and the dataset is passed on as the driver's version has it (v2/v3
and v4: whatever the outcome; v5 to v7: only when the program passed it).
"""
import base64
import json

import pyarrow.parquet as pq
import pytest

import _pvl_py as m

from enclave_runner import EnclaveRunner
from validation_shapes import SHAPES

SEGMENTS = ("user_id", "segment")
AUDIENCES = ("matching_id", "audience_type")
UNIQUE_TOGETHER = {"uniqueness": {"uniqueKeys": [{"columns": [0, 1]}]}}
ATTESTATION = base64.b64encode(b"\x05\x1a\x03\x12\x01p").decode()


def data_science_room(version, force_spark=False):
    def column(name):
        return {"name": name, "dataFormat": {"isNullable": False, "dataType": "string"},
                "validation": {"name": name, "formatType": "STRING", "allowNull": False}}

    def enclave(spec_id, protocol):
        return {"id": spec_id, "attestationProtoBase64": ATTESTATION, "workerProtocol": protocol}

    table = {"id": "tab", "name": "TAB", "kind": {"leaf": {"isRequired": False, "kind": {"table": {
        "columns": [column("user_id"), column("segment")],
        "validationNode": {"staticContentSpecificationId": "static", "pythonSpecificationId": "python",
                           "validation": UNIQUE_TOGETHER}}}}}}
    configuration = {
        "id": "room-1", "title": "Room", "description": "Validation shapes",
        "participants": [{"user": "owner@example.com", "permissions": [{"dataOwner": {"nodeId": "tab"}}]}],
        "nodes": [table], "enableDevelopment": False, "enclaveRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "enclaveSpecifications": [enclave("static", 1), enclave("python", 3)], "dcrSecretIdBase64": None,
        "enableServersideWasmValidation": False, "enableTestDatasets": False, "enablePostWorker": False,
        "enableSqliteWorker": False, "enableSafePythonWorkerStacktrace": False,
    }
    if version != "v4":
        configuration["enableAllowEmptyFilesInValidation"] = True
    if version in ("v6", "v7", "v8"):
        configuration["enableAirlock"] = True
    if version == "v8":
        configuration["enableForceSparkValidation"] = force_spark
    return m.compile_data_science_data_room(json.dumps({version: {"static": configuration}})).data_room


def data_lab_room(compute_version):
    key = f"v{compute_version}"
    creation = {key: {
        "id": "lab-1", "name": "Lab", "publisherEmail": "publisher@example.com", "hasSegments": True,
        "hasDemographics": False, "hasEmbeddings": False, "numEmbeddings": 0, "matchingIdFormat": "STRING",
        "matchingIdHashingAlgorithm": None, "authenticationRootCertificatePem": "-----CERT-----",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": ATTESTATION, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": ATTESTATION, "workerProtocol": 2},
    }}
    lab = m.create_data_lab_serialized(json.dumps(creation))
    return m.compile_data_lab_serialized(lab)


def media_insights_room(compute_version):
    spec = {"attestationProtoBase64": base64.b64encode(b"\x00").decode()}
    creation = {
        "id": "room-1", "name": "Media room", "mainPublisherEmail": "pub@x", "mainAdvertiserEmail": "adv@x",
        "publisherEmails": ["pub@x"], "advertiserEmails": ["adv@x"], "observerEmails": [], "agencyEmails": [],
        "enableDebugMode": False, "enableInsights": False, "enableLookalike": False, "enableRetargeting": False,
        "authenticationRootCertificatePem": "ROOT PEM", "matchingIdFormat": "STRING",
        "driverEnclaveSpecification": dict(spec, id="driver", workerProtocol=1),
        "pythonEnclaveSpecification": dict(spec, id="python", workerProtocol=2),
        "hideAbsoluteValuesFromInsights": False, "enableDataPartner": False, "enableExclusionTargeting": False,
    }
    document = m.create_media_insights_dcr_serialized(json.dumps({compute_version: creation}))
    return m.compile_media_insights_dcr_serialized(document)


# label: (driver script, Parquet output, compile, leaf, node-name prefix, column names, uniqueness rule)
ROOMS = {
    "data_science_v4": ("v2", False, lambda: data_science_room("v4"), "tab_leaf", "tab", SEGMENTS, True),
    "data_science_v5": ("v2", False, lambda: data_science_room("v5"), "tab_leaf", "tab", SEGMENTS, True),
    "data_science_v6": ("v2", False, lambda: data_science_room("v6"), "tab_leaf", "tab", SEGMENTS, True),
    "data_science_v7": ("v4", False, lambda: data_science_room("v7"), "tab_leaf", "tab", SEGMENTS, True),
    "data_science_v8": ("v6", False, lambda: data_science_room("v8"), "tab_leaf", "tab", SEGMENTS, True),
    "data_science_v8_forced_spark": ("v6", False, lambda: data_science_room("v8", True), "tab_leaf", "tab",
                                     SEGMENTS, True),
    "data_lab_v2": ("v2", False, lambda: data_lab_room(2), "dataset_segments", "dataset_segments", SEGMENTS, True),
    "data_lab_v3": ("v4", True, lambda: data_lab_room(3), "dataset_segments", "dataset_segments", SEGMENTS, True),
    "data_lab_v4": ("v5", True, lambda: data_lab_room(4), "dataset_segments", "dataset_segments", SEGMENTS, True),
    "data_lab_v5": ("v6", True, lambda: data_lab_room(5), "dataset_segments", "dataset_segments", SEGMENTS, True),
    "media_insights_v3": ("v2", False, lambda: media_insights_room("v3"), "audiences", "audiences", AUDIENCES, False),
    "media_insights_v4": ("v6", True, lambda: media_insights_room("v4"), "audiences", "audiences", AUDIENCES, False),
}
# The 10^5-row shape runs once per driver script.
LARGE_SHAPE_ROOMS = {"data_science_v4", "data_science_v7", "data_lab_v4", "data_science_v8"}
CASES = [(room, shape) for room in ROOMS for shape in SHAPES if shape != "rows_100k" or room in LARGE_SHAPE_ROOMS]


@pytest.fixture(scope="module")
def runners(tmp_path_factory, spark):
    made = {}

    def runner(room):
        if room not in made:
            _, _, compile_room, _, prefix, names, unique = ROOMS[room]
            made[room] = EnclaveRunner(compile_room(), tmp_path_factory.mktemp(room))
            config = json.loads(made[room].nodes[prefix + "_validation_config"].content)["config"]
            assert config["columns"] == [{"name": name, "formatType": "STRING", "allowNull": False} for name in names]
            assert (config.get("table") or {}).get("uniqueness") == (UNIQUE_TOGETHER["uniqueness"] if unique else None)
        return made[room]

    return runner


def expected_answer(driver, unique, shape):
    """(duplicate rows or None when no search takes place, dataset written, outcome)."""
    searched = unique and shape.data != b"" and (driver in ("v2", "v4") or not shape.program_failed)
    duplicates = None
    if searched:
        duplicates = shape.duplicates_after_first() if driver == "v2" else shape.duplicates_every()
    written = driver in ("v2", "v4") or not shape.program_failed
    failed = shape.program_failed or bool(duplicates)
    return duplicates, written, "FAILED" if failed else "PASSED"


@pytest.mark.parametrize("room, shape_name", CASES)
def test_validation_node_completes_with_the_planted_answer(runners, room, shape_name):
    driver, parquet, _, leaf, prefix, names, unique = ROOMS[room]
    shape = SHAPES[shape_name]
    runner = runners(room)
    runner.env = {k: v for k, v in runner.env.items() if not k.startswith("STAND_IN_VALIDATE")}
    runner.env.update(shape.env)
    runner.set_dataset(leaf, shape.data)

    check = runner.run(prefix + "_validation_check", check=False)
    assert check.name == prefix + "_validation_check", check.log[-4000:]
    validation = runner.run(prefix + "_validation")
    report = validation.json("validation-report.json")
    assert runner.run(prefix + "_validation_report").json("validation-report.json") == report

    duplicates, written, outcome = expected_answer(driver, unique, shape)
    body = report["report"]
    assert body["outcome"] == outcome
    assert check.ok == (outcome == "PASSED")
    assert [error["row"] for error in body["schema"]["recordedErrors"]] == shape.schema_error_rows
    assert body["schema"]["numErrorsTotal"] == len(shape.schema_error_rows)
    if duplicates is None:
        assert "uniqueness" not in body
    else:
        assert [e["location"]["row"] for e in body["uniqueness"]["recordedErrors"]] == duplicates
        assert body["uniqueness"]["numErrorsTotal"] == len(duplicates)

    dataset = validation.path("dataset.parquet" if parquet else "dataset.csv")
    assert dataset.exists() == written
    if not written:
        return
    if not parquet:
        assert dataset.read_bytes() == shape.data
        return
    table = pq.read_table(dataset)
    assert table.column_names == list(names)
    assert sorted(zip(*table.to_pydict().values())) == shape.typed_rows()


def test_an_input_of_64_mib_is_validated_from_a_relative_work_folder(tmp_path, monkeypatch, spark):
    # From 64 MiB on, the driver validates in chunks sized by the container's memory limit,
    # which the sandbox shows where the worker does. 65 lines of 1 MiB keep the rows few.
    monkeypatch.chdir(tmp_path)
    driver, parquet, compile_room, leaf, prefix, _, _ = ROOMS["data_science_v8"]
    runner = EnclaveRunner(compile_room(), "work")
    data = b"".join(b"user%03d,%s\n" % (i, b"s" * (1 << 20)) for i in range(65))
    assert len(data) >= 64 << 20
    runner.set_dataset(leaf, data)
    validation = runner.run(prefix + "_validation")
    report = validation.json("validation-report.json")["report"]
    assert report["outcome"] == "PASSED" and report["schema"]["numErrorsTotal"] == 0
    assert report["uniqueness"]["numErrorsTotal"] == 0
    assert validation.path("dataset.csv").read_bytes() == data
