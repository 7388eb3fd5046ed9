"""The scripts of AB media rooms, run in a sandbox against a recording package archive and a
recording korvantix_util: which package functions each calls with which keyword arguments,
what it reads and what it leaves. The package itself is exercised with its own archives."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from package_tarball import package_tarball
from script_assets import copy_script

ROOT = Path(__file__).resolve().parents[3]
ASSETS = ROOT / "assets" / "ab_media"

PACKAGE = {
    "kx_media_dcr/__init__.py": '''
import contextlib, json, os
from . import rounding

_ROOT = os.environ["PVL_SANDBOX_ROOT"]


def _plain(value):
    if isinstance(value, str):
        return value[len(_ROOT):] if value.startswith(_ROOT) else value
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if value is None or isinstance(value, (bool, int, float, dict)):
        return value
    return repr(value)


def record(call, **kwargs):
    with open(os.environ["RECORD_PATH"], "a") as log:
        log.write(json.dumps({"call": call, "kwargs": {k: _plain(v) for k, v in kwargs.items()}}) + "\\n")


class _Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return type(self).__name__ + repr(sorted(self.__dict__.items()))


class ModelType:
    XGB, LOGIT, KNN, HOWSO = "XGB", "LOGIT", "KNN", "HOWSO"


class ModelEvaluationRocCurve(_Record):
    pass


class ModelEvaluationConfig(_Record):
    pass


class MediaDcrError(Exception):
    @staticmethod
    def from_safe(message):
        return MediaDcrError(message)


ROUND_FLOATS_TO = 3
AUDIENCES_JSON_SUPPORTED_VERSION = 2


def load_config(path):
    record("load_config", path=path)
    with open(path) as source:
        raw = json.load(source)
    return _Record(enable_remarketing=raw["enableRemarketing"],
                   enable_hide_absolute_audience_sizes=raw["enableHideAbsoluteAudienceSizes"],
                   enable_rulebased=raw["enableRuleBasedAudiences"], model_evaluation=raw["modelEvaluation"])


def read_stored_audiences(path):
    record("read_stored_audiences", path=path)
    with open(path) as source:
        return json.load(source)


def load_requested_audience(path):
    record("load_requested_audience", path=path)
    with open(path) as source:
        return _Record(**json.load(source))


@contextlib.contextmanager
def spark_session(**kwargs):
    record("spark_session", **kwargs)
    yield "SPARK"


def round_audience_size(count):
    return count // 100 * 100


def __getattr__(name):
    def call(**kwargs):
        record(name, **kwargs)
    return call
''',
    "kx_media_dcr/rounding.py": "AUDIENCE_ROUNDING = 100\nSEGMENT_ROUNDING = 10\n",
}
KORVANTIX = {
    "korvantix_util/__init__.py": "",
    "korvantix_util/error.py": '''
import contextlib, json, os
class SafeError(Exception):
    pass
@contextlib.contextmanager
def catch_safe_error():
    with open(os.environ["RECORD_PATH"], "a") as log:
        log.write(json.dumps({"call": "catch_safe_error", "kwargs": {}}) + "\\n")
    yield
''',
}
CONFIG = {"modelEvaluation": {"preScopeMerge": [], "postScopeMerge": ["ROC_CURVE"]}, "enableDebugMode": False,
          "enableRemarketing": False, "enableInsights": True, "enableLookalikeAudiences": True,
          "enableHideAbsoluteAudienceSizes": True, "enableRuleBasedAudiences": False}
AUDIENCE = {"is_target_audience_rule_based": False, "is_target_audience_advertiser": False}


def run(tmp_path, script, files=(), config=None, audience=None, evil=False):
    """Runs one script with the named input files present (empty unless given) and returns
    its process, the sandbox root and the package calls it made, in order."""
    root = tmp_path / "root"
    for folder in ("input", "output", "tmp", "scratch"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    extra = [("../escaped.py", "x = 1\n")] if evil else []
    (root / "input" / "kx_media_dcr.tar.gz").write_bytes(package_tarball(PACKAGE, extra))
    (root / "input" / "config.json").write_text(json.dumps(config or CONFIG))
    for name in ("generate_audience.json", "lal_audience.json"):
        (root / "input" / name).write_text(json.dumps(audience or AUDIENCE))
    for name in files:
        path = root / "input" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        content = files[name] if isinstance(files, dict) else "x"
        path.write_text(content)
    site = tmp_path / "site"
    for name, text in KORVANTIX.items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_text(text)
    record = tmp_path / "record.jsonl"
    env = dict(os.environ, PVL_SANDBOX_ROOT=str(root), RECORD_PATH=str(record), PYTHONPATH=str(site))
    placed = copy_script(ASSETS / script, tmp_path / "script" / Path(script).name)
    done = subprocess.run([sys.executable, str(placed)], env=env, capture_output=True, text=True)
    calls = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    return done, root, calls


def package_calls(calls):
    return [(c["call"], c["kwargs"]) for c in calls if c["call"] not in ("catch_safe_error",)]


USER_LIST_INPUTS = ["/input/compute_overlap/overlap.parquet", "/input/compute_relevant_users/relevant_users.parquet"]
ESTIMATE = {"audiences_json_path": "/input/audiences.json", "output_dir": "/output"}
ACTIVATE = {"audiences_json_path": "/input/audiences.json", "temp_dir": "/scratch", "output_dir": "/output",
            "ss": "SPARK"}
SPARK = ("spark_session", None)  # the inputs are checked separately

# Script, files present under /input, and the package calls expected, in order; None for the
# keyword arguments of a call means they are not compared here.
CASES = [
    ("family_v0/estimate_advertiser.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("load_requested_audience", {"path": "/input/generate_audience.json"}),
        ("estimate_audience_size", dict(ESTIMATE, requested_audience="_Record" + repr(sorted(AUDIENCE.items())),
                                        audience_user_list_metadata_path=(
                                            "/input/create_audience_user_list/users.metadata.json"),
                                        require_is_published=False, hide_absolute_values=True))]),
    ("family_v0/estimate_publisher_lal.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("load_requested_audience", {"path": "/input/lal_audience.json"}),
        ("estimate_audience_size", dict(ESTIMATE, requested_audience="_Record" + repr(sorted(AUDIENCE.items())),
                                        audience_user_list_metadata_path=(
                                            "/input/create_audience_user_list_lal/users.metadata.json"),
                                        require_is_published=True, hide_absolute_values=False))]),
    ("family_v0/lookalike_statistics.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("get_lookalike_audience_statistics", {"scored_users_dir": "/input/score_users", "output_dir": "/output"})]),
    ("family_v0/ingest_matching.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("spark_session", {"input_files": ["/input/matching"]}),
        ("ingest_matching", {"output_dir": "/output", "csv_path": "/input/matching", "ss": "SPARK",
                             "temp_dir": "/scratch"})]),
    ("family_v0/ingest_demographics.py", [], [("load_config", {"path": "/input/config.json"})]),
    ("family_v0/ingest_segments.py", [], []),
    ("family_v0/ingest_embeddings.py", ["embeddings"], [
        ("load_config", {"path": "/input/config.json"}),
        ("spark_session", {"input_files": ["/input/embeddings"]}),
        ("ingest_embeddings", {"output_dir": "/output", "csv_path": "/input/embeddings", "ss": "SPARK",
                               "temp_dir": "/scratch"})]),
    ("family_v0/ingest_audiences.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("spark_session", {"input_files": ["/input/audiences/dataset.parquet"]}),
        ("ingest_audiences", {"output_dir": "/output", "path": "/input/audiences/dataset.parquet", "ss": "SPARK",
                              "temp_dir": "/scratch"})]),
    ("family_v0/user_list_lal.py", ["compute_overlap/overlap.parquet", "compute_relevant_users/relevant_users.parquet",
                                    "score_users/part.parquet"], [
        ("load_config", {"path": "/input/config.json"}),
        ("load_requested_audience", {"path": "/input/lal_audience.json"}),
        ("spark_session", {"input_files": USER_LIST_INPUTS + ["/input/score_users/*.parquet"]}),
        ("create_audience_user_list", {
            "requested_audience": "_Record" + repr(sorted(AUDIENCE.items())),
            "overlap_path": "/input/compute_overlap/overlap.parquet",
            "demographics_path": "/input/ingest_demographics/demographics.parquet",
            "segments_path": "/input/ingest_segments/segments.parquet",
            "relevant_users_path": "/input/compute_relevant_users/relevant_users.parquet", "output_dir": "/output",
            "temp_dir": "/scratch", "ss": "SPARK", "scored_users_dir": "/input/score_users"})]),
    ("family_v2/user_list.py", ["compute_overlap/overlap.parquet", "ingest_segments/dataset.parquet"], [
        ("load_config", {"path": "/input/config.json"}),
        ("load_requested_audience", {"path": "/input/generate_audience.json"}),
        ("spark_session", {"input_files": ["/input/compute_overlap/overlap.parquet",
                                           "/input/ingest_segments/dataset.parquet"]}),
        ("create_audience_user_list", None)]),
    ("family_v0/score_for_evaluation.py", [], [
        ("spark_session", {"input_files": ["/input/prepare_user_data/training_data.parquet"]}),
        ("score_users_for_model_evaluation", {
            "output_dir": "/output", "ss": "SPARK", "overlap_dir": "/input/compute_overlap",
            "training_data_dir_path": "/input/prepare_user_data",
            "model_evaluation_config": "ModelEvaluationConfig[('post_scope_merge', [ModelEvaluationRocCurve[]])]",
            "model_types": ["XGB", "LOGIT", "KNN"]})]),
    ("family_v2/score_for_evaluation.py", [], [
        ("spark_session", {"input_files": ["/input/prepare_user_data/training_data.parquet"]}),
        ("score_users_for_model_evaluation", None)]),
    ("family_v2/score_users.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("spark_session", {"input_files": ["/input/prepare_user_data/training_data.parquet",
                                           "/input/create_audience_user_list/users.parquet"]}),
        ("score_users", {"output_dir": "/output", "ss": "SPARK",
                         "seed_audience_path": "/input/create_audience_user_list/users.parquet",
                         "training_data_dir_path": "/input/prepare_user_data",
                         "model_evaluation_config": CONFIG["modelEvaluation"], "model_types": ["XGB"],
                         "store_scored_users": True})]),
    ("family_v0/model_quality_report.py", [], [
        ("retrieve_model_quality_report", {"output_dir": "/output",
                                           "eval_dir": "/input/score_users_for_model_evaluation"})]),
    ("family_v0/activate_advertiser.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("load_requested_audience", {"path": "/input/generate_audience.json"}),
        ("spark_session", {"input_files": ["/input/create_audience_user_list/users.parquet"]}),
        ("get_activated_audience", dict(ACTIVATE, requested_audience="_Record" + repr(sorted(AUDIENCE.items())),
                                        audience_user_list_path="/input/create_audience_user_list/users.parquet",
                                        require_is_published=False))]),
    ("family_v0/activate_publisher_lal_v1.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("load_requested_audience", {"path": "/input/lal_audience.json"}),
        ("spark_session", {"input_files": ["/input/create_audience_user_list_lal/users.parquet"]}),
        ("get_activated_audience", dict(ACTIVATE, requested_audience="_Record" + repr(sorted(AUDIENCE.items())),
                                        audience_user_list_path="/input/create_audience_user_list_lal/users.parquet",
                                        require_is_published=True))]),
    ("family_v2/relevant_users.py", ["ingest_matching/dataset.parquet", "ingest_embeddings/embeddings.parquet"], [
        ("spark_session", {"input_files": ["/input/ingest_matching/dataset.parquet",
                                           "/input/ingest_embeddings/embeddings.parquet"]}),
        ("compute_relevant_users", {"temp_dir": "/scratch", "output_dir": "/output",
                                    "matching_path": "/input/ingest_matching/dataset.parquet",
                                    "segments_path": None,
                                    "embeddings_path": "/input/ingest_embeddings/embeddings.parquet",
                                    "ss": "SPARK"})]),
    ("family_v2/overlap.py", [], [
        ("spark_session", {"input_files": ["/input/ingest_audiences/dataset.parquet",
                                           "/input/ingest_matching/dataset.parquet"]}),
        ("overlap_basic", {"audiences_path": "/input/ingest_audiences/dataset.parquet",
                           "matching_path": "/input/ingest_matching/dataset.parquet", "output_dir": "/output",
                           "temp_dir": "/scratch", "add_noise": True, "ss": "SPARK"})]),
    ("family_v0/overlap_statistics.py", [], [
        ("load_config", {"path": "/input/config.json"}),
        ("overlap_statistics", {"output_dir": "/output", "overlap_dir": "/input/compute_overlap",
                                "hide_absolute_values_from_insights": True})]),
    ("family_v2/data_attributes.py", ["ingest_demographics/dataset.parquet"], [
        ("spark_session", {"input_files": ["/input/ingest_demographics/dataset.parquet"]}),
        ("get_data_attributes", {"ss": "SPARK", "demographics_path": "/input/ingest_demographics/dataset.parquet",
                                 "segments_path": "/input/ingest_segments/dataset.parquet",
                                 "output_dir": "/output"})]),
    ("family_v2/training_data.py", ["ingest_segments/dataset.parquet"], [
        ("load_config", {"path": "/input/config.json"}),
        ("spark_session", {"input_files": ["/input/compute_relevant_users/relevant_users.parquet",
                                           "/input/compute_overlap/overlap.parquet",
                                           "/input/ingest_matching/dataset.parquet",
                                           "/input/ingest_segments/dataset.parquet"]}),
        ("prepare_training_data", {"temp_dir": "/scratch", "output_dir": "/output", "ss": "SPARK",
                                   "relevant_users_path": "/input/compute_relevant_users/relevant_users.parquet",
                                   "segments_file": "/input/ingest_segments/dataset.parquet",
                                   "matching_file": "/input/ingest_matching/dataset.parquet",
                                   "embeddings_file": None, "demographics_file": None,
                                   "overlap_dir": "/input/compute_overlap"})]),
    ("family_v2/insights.py", ["ingest_segments/dataset.parquet"], [
        ("load_config", {"path": "/input/config.json"}),
        ("spark_session", {"input_files": ["/input/ingest_segments/dataset.parquet"]}),
        ("compute_data_insights", {
            "output_dir": "/output", "ss": "SPARK", "overlap_path": "/input/compute_overlap/overlap.parquet",
            "matching_path": "/input/ingest_matching/dataset.parquet",
            "segments_path": "/input/ingest_segments/dataset.parquet",
            "relevant_users_path": "/input/compute_relevant_users/relevant_users.parquet",
            "demographics_path": None, "round_floats_to": 3, "audience_rounding_factor": 100,
            "segment_rounding_factor": 10, "add_noise": True, "drop_na_segments": True,
            "store_results_as_csv": False, "hide_absolute_values_from_insights": True})]),
    ("family_v7/insights.py", ["ingest_segments/dataset.parquet"], [
        ("load_config", {"path": "/input/config.json"}), ("spark_session", {}), ("compute_data_insights", None)]),
    ("family_v7/training_data.py", [], [
        ("load_config", {"path": "/input/config.json"}), ("spark_session", {}), ("prepare_training_data", None)]),
]


@pytest.mark.parametrize("script,files,expected", CASES, ids=[c[0] for c in CASES])
def test_scripts_call_the_package(tmp_path, script, files, expected):
    done, root, calls = run(tmp_path, script, files=files)
    assert done.returncode == 0, done.stderr[-3000:]
    got = package_calls(calls)
    assert [name for name, _ in got] == [name for name, _ in expected]
    for (name, kwargs), (_, wanted) in zip(got, expected):
        if wanted is not None:
            assert kwargs == wanted, name
    if expected:
        assert calls[0]["call"] == "catch_safe_error"
    assert (root / "tmp" / "kx-media-dcr" / "kx_media_dcr" / "rounding.py").is_file()


def test_every_script_of_every_family_runs(tmp_path):
    scripts = sorted(str(p.relative_to(ASSETS)) for p in ASSETS.glob("family_*/*.py"))
    files = ["compute_overlap/overlap.metadata.json", "ingest_segments/dataset.parquet",
             "ingest_segments/segments.parquet"]
    metadata = {"compute_overlap/overlap.metadata.json": json.dumps({"audiences": {"b": {"overlap_count": 250}}})}
    for index, script in enumerate(scripts):
        present = dict({name: "x" for name in files}, **metadata)
        done, _, _ = run(tmp_path / str(index), script, files=present)
        assert done.returncode == 0, (script, done.stderr[-2000:])
    assert len(scripts) == 55


@pytest.mark.parametrize("script,message", [
    ("family_v0/user_list.py", "Target audience is rule-based, but rule-based audiences are not allowed in this DCR"),
    ("family_v2/user_list_lal.py",
     "Target audience is rule-based, but rule-based audiences are not allowed in this DCR"),
    ("family_v0/activate_advertiser_v1.py",
     "Target audience is of type advertiser, but remarketing is not allowed in this DCR"),
    ("family_v7/activate_publisher_lal.py",
     "Target audience is of type advertiser, but remarketing is not allowed in this DCR"),
    ("family_v2/insights.py", "Computation of data insights requires segments information"),
])
def test_scripts_refuse_with_safe_messages(tmp_path, script, message):
    audience = {"is_target_audience_rule_based": True, "is_target_audience_advertiser": True}
    done, _, calls = run(tmp_path, script, audience=audience)
    assert done.returncode != 0 and message in done.stderr
    assert not any(c["call"] in ("create_audience_user_list", "get_activated_audience", "compute_data_insights")
                   for c in calls)


def test_the_first_activation_scripts_do_not_check_remarketing(tmp_path):
    audience = {"is_target_audience_rule_based": False, "is_target_audience_advertiser": True}
    done, _, calls = run(tmp_path, "family_v0/activate_publisher.py", audience=audience)
    assert done.returncode == 0, done.stderr[-2000:]
    assert calls[-1]["call"] == "get_activated_audience"


def test_advertiser_audiences(tmp_path):
    metadata = json.dumps({"audiences": {"shoes": {"overlap_count": 1234}, "bags": {"overlap_count": 99}}})
    shown = dict(CONFIG, enableHideAbsoluteAudienceSizes=False)
    done, root, _ = run(tmp_path / "default", "family_v0/advertiser_audiences.py",
                        files={"compute_overlap/overlap.metadata.json": metadata, "audiences.json": ""},
                        config=shown)
    assert done.returncode == 0, done.stderr[-2000:]
    listed = json.loads((root / "output" / "audiences.json").read_text())
    assert list(listed) == ["version", "advertiser_manifest_hash", "segments_manifest_hash",
                            "embeddings_manifest_hash", "demographics_manifest_hash", "matching_manifest_hash",
                            "audiences"]
    assert listed["version"] == 2
    assert [(a["id"], a["audience_size"]) for a in listed["audiences"]] == [("overlap-bags", 0),
                                                                          ("overlap-shoes", 1200)]
    assert listed["audiences"][0]["mutable"] == {"name": "All publisher users in bags", "status": "ready"}
    done, root, _ = run(tmp_path / "hidden", "family_v0/advertiser_audiences.py",
                        files={"compute_overlap/overlap.metadata.json": metadata})
    assert "audience_size" not in json.loads((root / "output" / "audiences.json").read_text())["audiences"][0]
    stored = json.dumps({"version": 2, "audiences": [{"id": "x"}]})
    done, root, calls = run(tmp_path / "stored", "family_v0/advertiser_audiences.py",
                            files={"audiences.json": stored})
    assert json.loads((root / "output" / "audiences.json").read_text()) == json.loads(stored)
    assert not any(c["call"] == "load_config" for c in calls)


def test_publisher_audiences(tmp_path):
    stored = {"version": 2, "audiences": [
        {"id": "a", "mutable": {"status": "ready"}}, {"id": "b", "mutable": {"status": "published"}},
        {"id": "c", "mutable": {"status": "published_as_intermediate"}}, {"id": "d", "mutable": None},
        {"id": "e"}], "other": 1}
    done, root, _ = run(tmp_path / "stored", "family_v0/publisher_audiences.py",
                        files={"audiences.json": json.dumps(stored)})
    assert done.returncode == 0, done.stderr[-2000:]
    listed = json.loads((root / "output" / "audiences.json").read_text())
    assert [a["id"] for a in listed["audiences"]] == ["b", "c"] and listed["other"] == 1
    done, root, _ = run(tmp_path / "default", "family_v0/publisher_audiences.py")
    listed = json.loads((root / "output" / "audiences.json").read_text())
    assert listed == {"version": 2, "advertiser_manifest_hash": None, "segments_manifest_hash": None,
                      "embeddings_manifest_hash": None, "demographics_manifest_hash": None, "audiences": []}


def test_user_list_trigger_republishes_no_user(tmp_path):
    """The trigger's result reaches the advertiser without the download setting: it names the
    lists made and holds neither their users nor their exact size."""
    files = {"create_audience_user_list/users.parquet": "u0001", "create_audience_user_list/users.metadata.json":
             '{"target_ref": "t", "audience_size": 3}'}
    done, root, calls = run(tmp_path, "family_v0/copy_inputs.py", files=files)
    assert done.returncode == 0, done.stderr[-2000:]
    published = sorted(str(p.relative_to(root / "output")) for p in (root / "output").rglob("*"))
    assert published == ["created.json"]
    assert json.loads((root / "output" / "created.json").read_text()) == {"created": ["create_audience_user_list"]}
    # It calls nothing of the package: only the platform's guard that turns a failure into a
    # safe error.
    assert [call["call"] for call in calls] == ["catch_safe_error"]


@pytest.mark.parametrize("script", ["family_v0/overlap.py", "family_v7/overlap.py"])
def test_an_archive_member_outside_the_package_folder_is_refused(tmp_path, script):
    done, root, calls = run(tmp_path, script, evil=True)
    assert done.returncode != 0 and "outside the package directory" in done.stderr
    # Refused inside the node's guard, before any call of the package.
    assert not (root / "tmp" / "escaped.py").exists()
    assert [c["call"] for c in calls] == ["catch_safe_error"]
