"""A media insights room of compute v4 or v5 run node by node in the sandbox, with a fixture
of a few hundred users and a planted signal: users of the audience "shoes" mostly carry the
segment "sport", other users rarely do."""
import io
import json
import sys
from pathlib import Path
from typing import Callable, Dict, List

import pandas as pd

from sandbox import ARCHIVES, REPO, NodeResult, prepare_node, run_prepared, run_script

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from bounded_uploads import check_within_bound, split_uploads  # noqa: E402

SCRIPTS = REPO / "assets" / "media_insights"
ARCHIVE_OF = {"v3": ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz",
              "v4": ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
              "v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"}
INSIGHTS_MOUNTS = ["compute_relevant_users", "overlap_basic", "ingest_audiences", "ingest_matching",
                   "ingest_demographics", "ingest_segments"]
USER_LIST_MOUNTS = ["requested_audience.json", "ingest_matching", "persist_lookalike_audience_users", "overlap_basic"]
# node -> (script asset, mount name of the script, mounted nodes and leaves); v4 and v5 rooms
# place the same scripts.
NODES = {
    "ingest_demographics": ("ingest_demographics_v4.py", "ingest.py", ["demographics"]),
    "ingest_segments": ("ingest_segments_v4.py", "ingest.py", ["segments"]),
    "ingest_embeddings": ("ingest_embeddings_v4.py", "ingest.py", ["embeddings"]),
    "ingest_audiences": ("ingest_audiences_v4.py", "ingest.py", ["audiences"]),
    "ingest_matching": ("ingest_matching_v4.py", "ingest.py", ["ingest_audiences", "matching"]),
    "compute_relevant_users": ("compute_relevant_users_v4.py", "run.py", ["ingest_embeddings", "ingest_segments"]),
    "overlap_basic": ("overlap_basic_v4.py", "run.py", ["ingest_matching", "ingest_audiences"]),
    "compute_overlap_statistics": ("compute_overlap_statistics.py", "run.py", ["overlap_basic"]),
    "prepare_training_data": ("prepare_training_data_v4.py", "run.py",
                              ["ingest_demographics", "ingest_segments", "ingest_embeddings", "compute_relevant_users",
                               "ingest_matching", "overlap_basic"]),
    "score_users": ("score_users_v4.py", "run.py", ["prepare_training_data"]),
    "score_users_for_model_evaluation": ("score_users_for_model_evaluation_v4.py", "run.py", ["prepare_training_data"]),
    "compute_insights": ("compute_insights_v4.py", "run.py", INSIGHTS_MOUNTS),
    "compute_available_audiences": ("compute_available_audiences_v4.py", "run.py",
                                    ["score_users", "ingest_matching", "overlap_basic"]),
    "get_audiences_for_advertiser": ("get_audiences_for_advertiser_v3.py", "run.py",
                                     ["activated_audiences.json", "compute_available_audiences"]),
    "get_audiences_for_publisher": ("get_audiences_for_publisher.py", "view.py", ["activated_audiences.json"]),
    "persist_lookalike_audience_users": ("persist_lookalike_audience_users_v4.py", "run.py",
                                         ["activated_audiences.json", "score_users"]),
    "get_audience_user_list": ("get_audience_user_list_v4.py", "run.py",
                               ["activated_audiences.json"] + USER_LIST_MOUNTS),
    "get_audience_user_list_for_advertiser": ("get_audience_user_list_for_advertiser_v4.py", "run.py",
                                              ["get_audiences_for_advertiser"] + USER_LIST_MOUNTS),
    "retrieve_model_quality_report": ("retrieve_model_quality_report_v3.py", "run.py",
                                      ["score_users_for_model_evaluation"]),
}
# The SQLite-era nodes of compute v3 that the v4 results are compared with.
NODES_V3 = {
    "ingest_demographics": ("ingest_demographics.py", "ingest.py", ["demographics"]),
    "ingest_segments": ("ingest_segments.py", "ingest.py", ["segments"]),
    "ingest_audiences": ("ingest_audiences.py", "ingest.py", ["audiences"]),
    "ingest_matching": ("ingest_matching.py", "ingest.py", ["ingest_audiences", "matching"]),
    "compute_relevant_users": ("compute_relevant_users.py", "run.py", ["ingest_embeddings", "ingest_segments"]),
    "overlap_basic": ("overlap_basic_v1.py", "run.py", ["ingest_matching", "ingest_audiences"]),
    "compute_insights": ("compute_insights_v1.py", "run.py", INSIGHTS_MOUNTS),
}
PIPELINE = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching",
            "compute_relevant_users", "overlap_basic", "compute_overlap_statistics", "compute_insights",
            "prepare_training_data", "score_users", "score_users_for_model_evaluation", "compute_available_audiences",
            "retrieve_model_quality_report"]
CONFIG = ('{"modelEvaluation":{"preScopeMerge":["ROC_CURVE"],"postScopeMerge":["ROC_CURVE"]},"enableDebugMode":false,'
          '"enableRetargeting":true,"enableInsights":true,"enableLookalike":true,'
          '"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":true}')

# The digests of the publisher's data that a training index or a scoring output written by a
# test records, as the nodes record those of the datasets they read: the package binds its
# draws over them to these.
PUBLISHER_DATA = {"users": {"total": "7", "rows": 600}}


def recorded_data(package):
    """The `PublisherData` of PUBLISHER_DATA, by the rule of the package imported."""
    return package.overlap.publisher_data(package.overlap.digests_from_entry(PUBLISHER_DATA))


def training_labels(frame: pd.DataFrame) -> pd.DataFrame:
    """(user_id, label) of a frame whose "at_<number>" columns hold 0/1 labels: the seed users of
    each label, as the training data keep them beside the table."""
    labels = [c for c in frame.columns if c.startswith("at_")]
    pairs = frame.melt(id_vars=["user_id"], value_vars=labels, var_name="label", value_name="seed")
    pairs = pairs[pairs["seed"] == 1].assign(label=lambda p: p["label"].str[3:].astype("int32"))
    return pairs[["user_id", "label"]].drop_duplicates().sort_values(["label", "user_id"])


def merged_others(noise, key, labels) -> int:
    """The noisy count of the held-out others of held-out users of these labels as the Spark
    scoring draws it after the merge of one scope (`privacy.noisy_merged_others`: the scope's
    users of the others' fold less the type's seeds among them), the package imported."""
    import importlib

    others = int(len(labels) - sum(int(label) for label in labels))
    return importlib.import_module("kx_media_dcr.privacy").noisy_merged_others(noise, {"scope": others}, 0, key)


def record_held_out_others(folder: Path) -> None:
    """Writes into the scoring output of `folder` (its "scored_users.json" and held-out files,
    written by a test) what the scoring records of each entry's held-out others for the offers'
    steps: their noisy count after the merge of one scope (`merged_others`) and the two draws it
    sums, the package imported."""
    import importlib

    quality = importlib.import_module("kx_media_dcr.quality_figures")
    noise = importlib.import_module("kx_media_dcr.privacy").FigureNoise()
    document = json.loads((folder / "scored_users.json").read_text())
    for entry in document["scored_users"]:
        if not entry.get("test_set_path"):
            continue
        labels = pd.read_csv(folder / entry["test_set_path"], header=None, names=["score", "label"])["label"]
        entry[quality.HELD_OUT_OTHERS], entry[quality.HELD_OUT_OTHERS_DRAWS] = merged_others(noise, None, labels), 2
    (folder / "scored_users.json").write_text(json.dumps(document))


def write_training(folder: Path, frame: pd.DataFrame, **index) -> Path:
    """Training data as `prepare_training_data` writes them, from a frame of one row per user and
    scope whose "at_<number>" columns hold the labels: the table without them, the seed users
    of each label beside it, and the index (`index`, with the recorded publisher data and the
    labels' file)."""
    folder.mkdir(parents=True, exist_ok=True)
    frame.drop(columns=[c for c in frame.columns if c.startswith("at_")]).to_parquet(
        folder / "training_data.parquet", index=False)
    training_labels(frame).to_parquet(folder / "training_labels.parquet", index=False)
    (folder / "training_data.json").write_text(json.dumps(
        {"publisher_data": PUBLISHER_DATA, "labels_file": "training_labels.parquet", **index}))
    return folder


def training_table(score_users, path: Path, frame: pd.DataFrame):
    """The package's training table over the Parquet table at `path`, with the labels of the
    "at_<number>" columns of `frame`."""
    import pyarrow.dataset as ds

    return score_users.TrainingTable.of_frame(ds.dataset(str(path), format="parquet"), training_labels(frame))


N_PUBLISHER = 600
N_MATCHABLE = 500
SHOES = range(0, 250)
HATS = range(200, 440)
DUPLICATES = 15
HATS_TYPE = "hats@@0.05"


def has_sport(i: int) -> bool:
    return (i < 250 and i % 5 != 0) or (i >= 250 and i % 10 == 0)


def csv_bytes(rows) -> bytes:
    return "".join(",".join(str(v) for v in row) + "\n" for row in rows).encode()


def embeddings() -> bytes:
    """Two scopes; the first value is high for shoes users and low for the others."""
    rows = []
    for i in range(N_MATCHABLE):
        for scope in ("s1", "s2"):
            signal = 0.8 if i in SHOES else 0.2
            rows.append((f"p{i:03d}", scope, signal + (i % 7) / 20, (i % 11) / 10))
    return csv_bytes(rows)


def leaves(csv_audiences: bool = False) -> Dict[str, object]:
    matching = [(f"p{i:03d}", f"m{i:03d}") for i in range(N_MATCHABLE)]
    matching += [(f"p{i:03d}", f"q{i:03d}") for i in range(20)]
    segments = []
    for i in range(N_PUBLISHER):
        # A segment text with a backtick and a dot must pass as plain data.
        for name, wanted in (("sport", has_sport(i)), ("news", i % 2 == 0), ("music", i % 3 == 0),
                             ("odd`seg.x", i % 2 == 0 and i % 50 == 0)):
            if wanted:
                segments.append((f"p{i:03d}", name))
    ages, genders = ["18-24", "25-34", "35-44"], ["f", "m"]
    demographics = [(f"p{i:03d}", "" if i % 7 == 0 else ages[i % 3], genders[i % 2]) for i in range(N_PUBLISHER)]
    audiences = [(f"m{i:03d}", "shoes") for i in SHOES] + [(f"z{i:03d}", "shoes") for i in range(30)]
    audiences += [(f"m{i:03d}", HATS_TYPE) for i in HATS]
    audiences += audiences[:DUPLICATES]
    if csv_audiences:
        return {"matching": csv_bytes(matching), "segments": csv_bytes(segments),
                "demographics": csv_bytes(demographics), "audiences": {"dataset.csv": csv_bytes(audiences)}}
    return {"matching": csv_bytes(matching), "segments": csv_bytes(segments),
            "demographics": csv_bytes(demographics), "audiences": {"dataset.parquet": audiences_parquet(audiences)}}


class MediaRoom:
    """The node outputs of one room, each node run in its own folder below `root`."""

    def __init__(self, version: str, root: Path, config: str = CONFIG):
        self.version, self.root, self.config = version, root, config
        self.nodes = NODES_V3 if version == "v3" else NODES
        self.files: Dict[str, object] = leaves(csv_audiences=version == "v3")
        self.outputs: Dict[str, Path] = {}
        self.logs: Dict[str, str] = {}

    def run(self, node: str, expect_ok: bool = True, env=None) -> NodeResult:
        script, script_mount, _ = self.nodes[node]
        result = run_script(self.root / node, SCRIPTS / script, script_mount, ARCHIVE_OF[self.version],
                            self._inputs(node), env)
        self.logs[node] = result.stderr
        if expect_ok:
            assert result.code == 0, f"{node} failed:\n{result.stderr}"
        if result.code == 0:
            self.outputs[node] = result.output
        return result

    def prepared(self, node: str, folder: str) -> Callable[[], NodeResult]:
        """The node's folder `folder` made with its inputs; a call of the result runs the node in
        it again, over whatever a run before left there."""
        script, script_mount, _ = self.nodes[node]
        prepare_node(self.root / folder, SCRIPTS / script, script_mount, ARCHIVE_OF[self.version], self._inputs(node))
        return lambda: run_prepared(self.root / folder, script_mount)

    def _inputs(self, node: str) -> Dict[str, object]:
        _, _, mounts = self.nodes[node]
        inputs: Dict[str, object] = {} if self.config is None else {"lm_dcr_config.json": self.config}
        for mount in mounts:
            if mount in self.outputs:
                inputs[mount] = self.outputs[mount]
            elif isinstance(self.files.get(mount), dict):
                folder = self.root / "leaves" / mount
                folder.mkdir(parents=True, exist_ok=True)
                for name, data in self.files[mount].items():
                    (folder / name).write_bytes(data)
                inputs[mount] = folder
            elif mount in self.files:
                inputs[mount] = self.files[mount]
            elif mount not in ("embeddings", "demographics", "segments", "matching") and not mount.endswith(".json"):
                empty = self.root / "empty" / mount
                empty.mkdir(parents=True, exist_ok=True)
                inputs[mount] = empty
        return inputs

    def run_all(self, nodes: List[str], env=None) -> None:
        for node in nodes:
            self.run(node, env=env)


# The nodes of a publisher's embeddings and segments alone, and those of an upload to its offer.
PUBLISHER_NODES = ["ingest_segments", "ingest_embeddings", "compute_relevant_users"]
OFFER_NODES = ["ingest_audiences", "ingest_matching", "overlap_basic", "prepare_training_data", "score_users",
               "compute_available_audiences"]


class PublisherRooms:
    """Rooms of one publisher's `files` (leaves by mount name), a room an upload, each run to its
    `nodes` under its secret: the `publisher_nodes` (nodes of the publisher's files alone) are run
    by the first upload and mounted in every other."""

    def __init__(self, version: str, root: Path, files: Dict[str, object], config: str,
                 publisher_nodes: List[str] = PUBLISHER_NODES, nodes: List[str] = OFFER_NODES):
        self.version, self.root, self.files, self.config = version, root, files, config
        self.publisher_nodes, self.nodes = publisher_nodes, nodes
        self.publisher: Dict[str, Path] = {}
        self.uploads = 0

    def run_upload(self, audiences: bytes, secret: str, nodes: List[str] = None,
                   files: Dict[str, object] = None) -> "MediaRoom":
        """The room of the upload `audiences` (a Parquet file of matching_id, audience_type) under
        `secret`, in a folder of its own, run to `nodes` (the rooms' own by default); `files`
        (leaves by mount name) are the upload's besides the audiences."""
        room = MediaRoom(self.version, self.root / f"upload{self.uploads}", self.config)
        self.uploads += 1
        room.files = dict(self.files, audiences={"dataset.parquet": audiences}, **(files or {}))
        room.outputs.update(self.publisher)
        room.run_all([node for node in self.publisher_nodes + (self.nodes if nodes is None else nodes)
                      if node not in room.outputs], env={"RESULT_HASH_HASH": secret})
        self.publisher = {node: room.outputs[node] for node in self.publisher_nodes}
        return room


def audiences_parquet(rows) -> bytes:
    """The upload (a Parquet file of matching_id, audience_type) of the (matching id, type) rows."""
    buffer = io.BytesIO()
    pd.DataFrame(list(rows), columns=["matching_id", "audience_type"]).to_parquet(buffer, index=False)
    return buffer.getvalue()


def hand_out(kind: str, audience_type: str, out: Path, overlap_path: str, matching_path: str, spark):
    """The package's hand-out of a retargeting or exclusion-targeting list (of the package the
    test imported), written to `out`; the rows written."""
    import kx_media_dcr
    from kx_media_dcr.exclusion_targeting import exclusion_targeting

    if kind == "retarget":
        return kx_media_dcr.retargeting(output_csv_path=str(out), overlap_path=overlap_path,
                                        audience_type=audience_type, ss=spark)
    return exclusion_targeting(output_csv_path=str(out), overlap_path=overlap_path, matching_path=matching_path,
                               audience_type=audience_type, ss=spark)


def upload_parquet(types: Dict[str, List[str]], names: List[str]) -> bytes:
    """The upload (a Parquet file of matching_id, audience_type) of the types `names` of
    `types` ({type: its ids})."""
    return audiences_parquet((i, name) for name in names for i in types[name])


def bounded_rooms(version: str, root: Path, files: Dict[str, object], types: Dict[str, List[str]], nodes: List[str],
                  secret: str, config: str = CONFIG, publisher_nodes=(),
                  listed: Dict[str, object] = None) -> Dict[str, "MediaRoom"]:
    """The room's `nodes` over `types` ({type: its ids}) under `secret`, split over as few
    uploads as keep each id in at most the two types an id counts in
    (`bounded_uploads.split_uploads`), one room of the publisher's `files` an upload, in order
    (`PublisherRooms`: the outputs of the `publisher_nodes`, nodes of the publisher's files
    alone, of the first room mounted in the others). `listed`: each type of an upload activated
    so (its "activation_type", "reach" and so on). {type: its room}."""
    uploads = split_uploads(types)
    check_within_bound(uploads, types)
    publisher = list(publisher_nodes)
    runs = PublisherRooms(version, root, files, config, publisher, [node for node in nodes if node not in publisher])
    rooms: Dict[str, MediaRoom] = {}
    for names in uploads:
        extra = None if listed is None else {"activated_audiences.json": json.dumps({
            "advertiser_manifest_hash": None,
            "activated_audiences": [{"audience_type": name, **listed} for name in names]})}
        room = runs.run_upload(upload_parquet(types, names), secret, files=extra)
        rooms.update({name: room for name in names})
    return rooms
