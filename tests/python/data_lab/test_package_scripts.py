"""The statistics scripts of compute v3 on, run in a sandbox against a recording package
archive and a recording korvantix_util: what they unpack, what they call with which
arguments, and where the result goes. The real kx_media_dcr is exercised with its
archives; here only the scripts' own steps are checked."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from package_tarball import package_tarball
from script_assets import copy_script

ROOT = Path(__file__).resolve().parents[3]
ASSETS = ROOT / "assets" / "data_lab"

RECORDER = '''
import json, os
def record(**entry):
    with open(os.environ["RECORD_PATH"], "a") as log:
        log.write(json.dumps(entry) + "\\n")
'''
PACKAGE = {
    "kx_media_dcr/__init__.py": RECORDER + '''
import contextlib, sys
from . import data_lab, strict_input, utils
if os.environ.get("NEEDS_API"):
    import kx_media_dcr_api
@contextlib.contextmanager
def spark_session(*args, **kwargs):
    record(call="kx.spark_session", args=list(args), kwargs=kwargs)
    yield "SPARK"
''',
    "kx_media_dcr/data_lab/__init__.py": RECORDER + '''
class Config:
    def __init__(self, **entries):
        self.__dict__.update(entries)
    @classmethod
    def load(cls, path):
        record(call="Config.load", path=path)
        with open(path) as file:
            return cls(**json.load(file))
def compute_statistics(output, spark, config):
    record(call="compute_statistics", output=output, spark=spark, users=config.dataset_users)
    return {"errors": [], "spark": spark}
''',
    "kx_media_dcr/strict_input.py": RECORDER + '''
import contextlib
@contextlib.contextmanager
def engine_faults():
    record(call="engine_faults")
    yield
@contextlib.contextmanager
def run_scratch(folder):
    record(call="run_scratch", folder=folder)
    yield folder + "/own"
def staged_node(function):
    def run(**arguments):
        record(call="staged_node", output_dir=arguments["output_dir"],
               result=arguments["output_statistics_path"])
        return function(**arguments)
    return run
''',
    "kx_media_dcr/utils.py": RECORDER + '''
def get_spark_config(files, temp_dir=None):
    record(call="get_spark_config", files=files, temp_dir=temp_dir)
    return [["spark.sized", str(len(files))]]
''',
}
KORVANTIX = {
    "korvantix_util/__init__.py": "",
    "korvantix_util/error.py": RECORDER + '''
import contextlib
class SafeError(Exception):
    pass
@contextlib.contextmanager
def catch_safe_error():
    record(call="catch_safe_error")
    yield
''',
    "korvantix_util/spark.py": RECORDER + '''
import contextlib
@contextlib.contextmanager
def spark_session(working_dir, **kwargs):
    record(call="korvantix spark_session", working_dir=working_dir, kwargs=kwargs)
    yield "KORVANTIX_SPARK"
''',
}
CONFIG = {"dataset_users": {"path": "/input/matching/dataset.parquet"}, "dataset_segments": None,
          "dataset_demographics": {"path": "/input/demographics/dataset.parquet"},
          "dataset_embeddings": {"path": "/input/embeddings/dataset.parquet"}}


def run(tmp_path, script, with_api=False, evil=False, extra_env=None):
    root = tmp_path / "root"
    for folder in ("input", "output", "tmp", "scratch"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    extra = [("../escaped.py", "x = 1\n")] if evil else []
    (root / "input" / "kx_media_dcr.tar.gz").write_bytes(package_tarball(PACKAGE, extra))
    if with_api:
        (root / "input" / "kx_media_dcr_api.tar.gz").write_bytes(package_tarball({"kx_media_dcr_api/__init__.py": ""}))
    (root / "input" / "datalab_config.json").write_text(json.dumps(CONFIG))
    site = tmp_path / "site"
    for name, text in KORVANTIX.items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_text(text)
    record = tmp_path / "record.jsonl"
    env = dict(os.environ, PVL_SANDBOX_ROOT=str(root), RECORD_PATH=str(record), PYTHONPATH=str(site))
    env.pop("PDS_CONFIG_PATH", None)
    env.pop("PDS_RESULT_PATH", None)
    if with_api:
        env["NEEDS_API"] = "1"
    env.update(extra_env or {})
    placed = copy_script(ASSETS / script, tmp_path / "script" / Path(script).name)
    done = subprocess.run([sys.executable, str(placed)], env=env, capture_output=True, text=True)
    calls = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    return done, root, calls


INPUT_FILES = ["/input/matching/dataset.parquet", "/input/embeddings/dataset.parquet",
               "/input/demographics/dataset.parquet"]


@pytest.mark.parametrize("script,session", [
    ("publisher_data_statistics_v3.py",
     {"call": "korvantix spark_session", "kwargs": {"name": "DataLab", "input_files": INPUT_FILES}}),
    ("publisher_data_statistics_v5.py",
     {"call": "korvantix spark_session", "kwargs": {"name": "DataLab", "config": [["spark.sized", "3"]]}}),
    ("publisher_data_statistics_v11.py", {"call": "kx.spark_session", "args": [], "kwargs": {}}),
    ("publisher_data_statistics_v13.py", {"call": "kx.spark_session", "args": [], "kwargs": {}}),
])
def test_scripts_call_the_package(tmp_path, script, session):
    with_api = script.endswith("v13.py")
    done, root, calls = run(tmp_path, script, with_api=with_api)
    assert done.returncode == 0, done.stderr[-3000:]
    names = [c["call"] for c in calls]
    # The unpacking of the package runs in a guard of its own, the work in another.
    assert names[:3] == ["catch_safe_error", "catch_safe_error", "Config.load"]
    assert calls[2]["path"] == str(root) + "/input/datalab_config.json"
    opened = next(c for c in calls if c["call"] == session["call"])
    assert {k: v for k, v in opened.items() if k in session} == session
    if "working_dir" in opened:
        # The engine works in a scratch folder of the run's own, made before the session opens.
        assert names.index("run_scratch") < names.index(session["call"])
        assert next(c for c in calls if c["call"] == "run_scratch")["folder"] == str(root) + "/scratch"
        assert opened["working_dir"] == str(root) + "/scratch/own"
        sized = [c for c in calls if c["call"] == "get_spark_config"]
        assert all(c["temp_dir"] == opened["working_dir"] for c in sized)
    # The statistics and the package's reports are written as one staged node.
    staged = names.index("staged_node")
    assert staged < names.index("compute_statistics")
    assert calls[staged]["output_dir"] == str(root) + "/output"
    assert calls[staged]["result"] == str(root) + "/output/statistics.json"
    statistics = next(c for c in calls if c["call"] == "compute_statistics")
    assert statistics["output"] == str(root) + "/output"
    assert statistics["users"] == CONFIG["dataset_users"]
    result = json.loads((root / "output" / "statistics.json").read_text())
    assert result["spark"] in ("SPARK", "KORVANTIX_SPARK")
    assert (root / "tmp" / "kx-media-dcr" / "kx_media_dcr" / "utils.py").is_file()
    if with_api:
        assert (root / "tmp" / "kx-media-dcr-api" / "kx_media_dcr_api" / "__init__.py").is_file()


def test_v13_script_needs_the_api_archive(tmp_path):
    done, root, calls = run(tmp_path, "publisher_data_statistics_v13.py", with_api=False)
    # Refused inside the node's guard, before any call of the package.
    assert done.returncode != 0 and [c["call"] for c in calls] == ["catch_safe_error"]
    assert not (root / "output" / "statistics.json").exists()


@pytest.mark.parametrize("script", ["publisher_data_statistics_v3.py", "publisher_data_statistics_v11.py"])
def test_an_archive_member_outside_the_package_folder_is_refused(tmp_path, script):
    done, root, calls = run(tmp_path, script, evil=True)
    assert done.returncode != 0 and "outside the package directory" in done.stderr
    # Refused inside the node's guard, before any call of the package.
    assert not (root / "tmp" / "escaped.py").exists()
    assert [c["call"] for c in calls] == ["catch_safe_error"]


def test_result_path_override(tmp_path):
    target = tmp_path / "elsewhere.json"
    done, root, _ = run(tmp_path, "publisher_data_statistics_v11.py", extra_env={"PDS_RESULT_PATH": str(target)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(target.read_text())["errors"] == []
    assert not (root / "output" / "statistics.json").exists()
