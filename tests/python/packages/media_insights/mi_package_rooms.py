"""Runs the media insights room scripts for real, node by node, against a packed archive.

Each node gets a fresh container-like folder: /input holds its mounts (the script, the
package archive, the room configuration, files of leaves and parameters, and copies of the
outputs of the nodes it depends on), /output its results. The scripts prefix their fixed
paths with PVL_SANDBOX_ROOT, which the enclave worker never sets.

A script runs as the main program of this test process, as `python run.py` would run it in
the node's folder: the libraries the package imports are loaded once per process, not once
per node, while the package itself is unpacked and imported afresh by every run.
"""
import contextlib
import json
import os
import shutil
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
from irregular_files import Irregular, make_irregular  # noqa: E402
from sandbox import run_main  # noqa: E402
from script_assets import copy_script  # noqa: E402

SCRIPTS = REPO / "assets" / "media_insights"
ARCHIVES = REPO / "assets" / "archives" / "media_insights"
STAND_INS = REPO / "tests" / "stand_ins"
# The task's secret every node runs with, unless a room's own environment sets another.
SECRET = "0a1b2c3d" + "0" * 56

# The archive each compute version carries.
ARCHIVE_OF = {"v0": "kx_media_dcr_v0.tar.gz", "v1": "kx_media_dcr_v0.tar.gz", "v2": "kx_media_dcr_v0.tar.gz",
              "v3": "kx_media_dcr_v3.tar.gz"}

# node -> (script asset, mount name of the script, node and leaf mounts), per version.
COMMON = {
    "ingest_demographics": ("ingest_demographics.py", "ingest.py", ["demographics"]),
    "ingest_segments": ("ingest_segments.py", "ingest.py", ["segments"]),
    "ingest_embeddings": ("ingest_embeddings.py", "ingest.py", ["embeddings"]),
    "ingest_audiences": ("ingest_audiences.py", "ingest.py", ["audiences"]),
    "ingest_matching": ("ingest_matching.py", "ingest.py", ["ingest_audiences", "matching"]),
    "compute_relevant_users": ("compute_relevant_users.py", "run.py", ["ingest_embeddings", "ingest_segments"]),
    "compute_overlap_statistics": ("compute_overlap_statistics.py", "run.py", ["overlap_basic"]),
    "prepare_training_data": ("prepare_training_data.py", "run.py",
                              ["ingest_demographics", "ingest_segments", "ingest_embeddings", "compute_relevant_users",
                               "ingest_matching", "overlap_basic"]),
    "persist_lookalike_audience_users": ("persist_lookalike_audience_users.py", "run.py",
                                         ["activated_audiences.json", "score_users"]),
    "get_audiences_for_publisher": ("get_audiences_for_publisher.py", "view.py", ["activated_audiences.json"]),
}
INSIGHTS_MOUNTS = ["compute_relevant_users", "overlap_basic", "ingest_audiences", "ingest_matching",
                   "ingest_demographics", "ingest_segments"]
USER_LIST_MOUNTS = ["activated_audiences.json", "requested_audience.json", "persist_lookalike_audience_users",
                    "overlap_basic", "ingest_matching"]
V0 = {
    **COMMON,
    "overlap_basic": ("overlap_basic_v0.py", "run.py", ["ingest_matching", "ingest_audiences"]),
    "score_users": ("score_users_v0.py", "run.py", ["prepare_training_data"]),
    "compute_insights": ("compute_insights_v0.py", "run.py", INSIGHTS_MOUNTS),
    "get_audiences_for_advertiser": ("get_audiences_for_advertiser_v0.py", "run.py",
                                     ["activated_audiences.json", "compute_available_audiences"]),
    "compute_available_audiences": ("compute_available_audiences_v0.py", "run.py", ["overlap_basic", "score_users"]),
    "get_audience_user_list": ("get_audience_user_list_v0.py", "run.py", USER_LIST_MOUNTS),
    "retrieve_model_quality_report": ("retrieve_model_quality_report_v0.py", "run.py", ["score_users"]),
}
V1 = {**V0, "overlap_basic": ("overlap_basic_v1.py", "run.py", ["ingest_matching", "ingest_audiences"]),
      "compute_insights": ("compute_insights_v1.py", "run.py", INSIGHTS_MOUNTS)}
V2 = {**V1, "get_audience_user_list": ("get_audience_user_list_v2.py", "run.py", USER_LIST_MOUNTS),
      "get_audience_user_list_for_advertiser": (
          "get_audience_user_list_for_advertiser_v2.py", "run.py",
          ["get_audiences_for_advertiser", "requested_audience.json", "persist_lookalike_audience_users",
           "overlap_basic", "ingest_matching"])}
V3 = {**V2,
      "score_users": ("score_users_v3.py", "run.py", ["prepare_training_data"]),
      "score_users_for_model_evaluation": ("score_users_for_model_evaluation.py", "run.py", ["prepare_training_data"]),
      "get_audiences_for_advertiser": ("get_audiences_for_advertiser_v3.py", "run.py",
                                       ["activated_audiences.json", "compute_available_audiences"]),
      "compute_available_audiences": ("compute_available_audiences_v3.py", "run.py",
                                      ["overlap_basic", "score_users", "ingest_matching"]),
      "get_audience_user_list": ("get_audience_user_list_v3.py", "run.py", USER_LIST_MOUNTS),
      "get_audience_user_list_for_advertiser": (
          "get_audience_user_list_for_advertiser_v3.py", "run.py",
          ["get_audiences_for_advertiser", "requested_audience.json", "persist_lookalike_audience_users",
           "overlap_basic", "ingest_matching"]),
      "retrieve_model_quality_report": ("retrieve_model_quality_report_v3.py", "run.py",
                                        ["score_users_for_model_evaluation"])}
NODES = {"v0": V0, "v1": V1, "v2": V2, "v3": V3}
VERSIONS = sorted(NODES)


def room_config(version: str, *, lookalike=True, retargeting=True, insights=True, hide=False, exclusion=False,
                model_evaluation=None) -> str:
    """The room configuration text the compiler writes for a compute of this version."""
    config = {"modelEvaluation": model_evaluation, "enableDebugMode": False, "enableRetargeting": retargeting,
              "enableInsights": insights, "enableLookalike": lookalike}
    if version != "v0":
        config["hideAbsoluteValuesFromInsights"] = hide
    if version == "v3":
        config["enableExclusionTargeting"] = exclusion
    return json.dumps(config, separators=(",", ":"))


@dataclass
class NodeResult:
    returncode: int
    stderr: str
    output: Path

    def json(self, name: str):
        return json.loads((self.output / name).read_text())

    @property
    def safe_error(self) -> Optional[str]:
        for line in self.stderr.splitlines():
            if line.startswith("Safe error: "):
                return line[len("Safe error: "):]
        return None


@dataclass
class Room:
    """One room's worth of node outputs, leaves and parameters, in a temporary folder."""
    version: str
    root: Path
    config: str
    archive: Path = None
    files: Dict[str, bytes] = field(default_factory=dict)
    outputs: Dict[str, Path] = field(default_factory=dict)
    env: Dict[str, str] = field(default_factory=dict)

    def __post_init__(self):
        if self.archive is None:
            self.archive = ARCHIVES / ARCHIVE_OF[self.version]

    def publish(self, name: str, content) -> None:
        # A Path is published as a link to it; an `Irregular` as what it names.
        self.files[name] = content.encode() if isinstance(content, str) else content

    def run(self, node: str, expect_ok: bool = True) -> NodeResult:
        script, script_mount, mounts = NODES[self.version][node]
        node_root = self.root / node
        if node_root.exists():
            shutil.rmtree(node_root)
        inputs = node_root / "input"
        (node_root / "output").mkdir(parents=True)
        (node_root / "tmp").mkdir()
        inputs.mkdir()
        copy_script(SCRIPTS / script, inputs / script_mount)
        shutil.copy(self.archive, inputs / "kx_media_dcr.tar.gz")
        if self.config is not None:
            (inputs / "lm_dcr_config.json").write_text(self.config)
        for mount in mounts:
            if mount in self.outputs:
                shutil.copytree(self.outputs[mount], inputs / mount)
            elif isinstance(self.files.get(mount), Irregular):
                make_irregular(self.files[mount].case, inputs / mount)
            elif mount == "audiences" and isinstance(self.files.get("audiences.csv"), Irregular):
                make_irregular(self.files["audiences.csv"].case, inputs / "audiences" / "dataset.csv")
            elif isinstance(self.files.get(mount), Path):
                # A published symbolic link stays one.
                (inputs / mount).symlink_to(os.readlink(self.files[mount]))
            elif mount in self.files:
                (inputs / mount).write_bytes(self.files[mount])
            elif mount == "audiences" and "audiences.csv" in self.files:
                (inputs / "audiences").mkdir()
                (inputs / "audiences" / "dataset.csv").write_bytes(self.files["audiences.csv"])
            elif not mount.endswith(".json") and mount not in ("demographics", "segments", "embeddings", "matching"):
                (inputs / mount).mkdir()  # a dependency whose output is empty
        result = self.rerun(node)
        if expect_ok:
            assert result.returncode == 0, f"{node} failed:\n{result.stderr}"
        if result.returncode == 0:
            self.outputs[node] = node_root / "output"
        return result

    def rerun(self, node: str) -> NodeResult:
        """Runs the node again in the folder its last `run` laid out, over what it holds."""
        script_mount, node_root = NODES[self.version][node][1], self.root / node
        env = {"PVL_SANDBOX_ROOT": str(node_root), "RESULT_HASH_HASH": SECRET, **self.env}
        done = run_main(node_root / "input" / script_mount, node_root, env, STAND_INS / "python")
        return NodeResult(done.returncode, done.stderr, node_root / "output")

    def run_all(self, nodes: List[str]) -> None:
        for node in nodes:
            self.run(node)


INGEST = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching",
          "compute_relevant_users", "overlap_basic"]
LOOKALIKE_V0 = ["prepare_training_data", "score_users"]


def noise_free_overlap(kx, outputs: Dict[str, Path], folder: Path) -> str:
    """The overlap database of a room's ingested audiences and matching computed again without
    noise or minimum, for direct calls of the insights without noise (which take each type's
    audience size from the overlap the overlap node published)."""
    folder.mkdir(parents=True, exist_ok=True)
    kx.overlap_basic(db_path=str(folder / "overlap.db"), matching_path=str(outputs["ingest_matching"] / "matching.db"),
                     audiences_path=str(outputs["ingest_audiences"] / "audiences.db"), output_dir=str(folder),
                     add_noise=False)
    return str(folder / "overlap.db")


def computation_noise(kx, databases=(), scored=None, **datasets):
    """The noise of a computation of the imported package `kx` (its secret read from the
    environment) as it is keyed by the publisher's data it reads: the digests that the module
    kept in the given databases (their "publisher_data" tables) and in a scoring's JSON file
    (`scored`, the path of "scopes.json" or "scored_users.json"), and `datasets` ({name: digest})."""
    import sqlite3

    data = dict(datasets)
    for path in databases:
        with contextlib.closing(sqlite3.connect(str(path))) as connection:
            data.update({name: kx.privacy.DataDigest(int(total), rows) for name, total, rows in
                         connection.execute("SELECT dataset, total, rows FROM publisher_data")})
    if scored is not None:
        data.update(kx.db.publisher_data_from_entry(json.loads(Path(scored).read_text())["publisher_data"], "test"))
    return kx.db.with_data(kx.privacy.FigureNoise(), data)


@contextlib.contextmanager
def imported_package(archive: Path, target: Path):
    """Unpacks the archive and imports the package into this process (for direct calls);
    the package and its path are forgotten afterwards, so that other suites import their own."""
    import importlib
    import tarfile

    def forget():
        for name in [m for m in sys.modules if m == "kx_media_dcr" or m.startswith("kx_media_dcr.")]:
            del sys.modules[name]

    target.mkdir(parents=True, exist_ok=True)
    with tarfile.open(archive) as tar:
        tar.extractall(target, filter="data")
    forget()
    added = [p for p in (str(STAND_INS / "python"), str(target)) if p not in sys.path]
    sys.path[:0] = added
    try:
        yield importlib.import_module("kx_media_dcr")
    finally:
        forget()
        for path in added:
            sys.path.remove(path)
