"""Every node of an AB media v7 room fails closed however far it got: a write that fails
part-way (a full disk) at any of the node's writes in turn (the first, each one inside its
body, the last after every other output is written) leaves nothing in its output folder, not even a temporary name, and ends in a safe error that says
what failed. The room's own scripts run over the shipped archive, on the fixture room at three
times its size; each node writes its outputs under a temporary name and renames them into
place only when it has finished."""
import importlib.util
import json
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from ab_modules import ab_archive  # noqa: E402
from sandbox import run_script  # noqa: E402
from write_failures import NO_SPACE, failing_write, left_behind  # noqa: E402

SCRIPTS = REPO / "assets" / "ab_media"
CONFIG = json.dumps({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": False,
                     "enableRuleBasedAudiences": True})
SPORTY = {"target_ref": "sporty", "audiences": [
    {"kind": "advertiser", "id": "shoes", "audience_type": "shoes"},
    {"kind": "rulebased", "id": "sporty", "source_ref": "shoes", "filters": {
        "boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": "interest", "values": ["sports"]}]},
     "mutable": {"name": "Sporty", "status": "published"}}]}
STORED = json.dumps({"version": "v1", "audiences": SPORTY["audiences"]})
HOWSO_INSTALLED = importlib.util.find_spec("howso") is not None
# node -> (script, the nodes it mounts, the files it mounts), in the order they run.
NODES = {
    "ingest_matching": ("family_v0/ingest_matching.py", [], {}),
    "ingest_audiences": ("family_v0/ingest_audiences.py", [], {}),
    "ingest_segments": ("family_v0/ingest_segments.py", [], {}),
    "ingest_demographics": ("family_v0/ingest_demographics.py", [], {}),
    "ingest_embeddings": ("family_v7/ingest_embeddings.py", [], {}),
    "compute_overlap": ("family_v7/overlap.py", ["ingest_audiences", "ingest_matching"], {}),
    "compute_overlap_statistics": ("family_v0/overlap_statistics.py", ["compute_overlap"], {}),
    "get_data_attributes": ("family_v7/data_attributes.py", ["ingest_segments", "ingest_demographics"], {}),
    "compute_relevant_users": ("family_v7/relevant_users.py", ["ingest_matching", "ingest_segments"], {}),
    "compute_insights": ("family_v7/insights.py", ["compute_overlap", "ingest_matching", "ingest_segments",
                                                    "ingest_demographics", "compute_relevant_users"], {}),
    "create_audience_user_list": ("family_v7/user_list.py", ["compute_overlap", "ingest_segments", "ingest_demographics",
                                                             "compute_relevant_users"],
                                  {"generate_audience.json": json.dumps(SPORTY)}),
    "estimate_audience_size": ("family_v0/estimate_advertiser.py", ["create_audience_user_list"],
                               {"generate_audience.json": json.dumps(SPORTY), "audiences.json": STORED}),
    "get_audience_user_list": ("family_v7/activate_publisher.py", ["create_audience_user_list"],
                               {"generate_audience.json": json.dumps(SPORTY), "audiences.json": STORED}),
    "prepare_user_data": ("family_v7/training_data.py", ["compute_relevant_users", "ingest_segments",
                                                          "ingest_demographics", "ingest_matching", "compute_overlap",
                                                          "ingest_embeddings"], {}),
    "score_users": ("family_v7/score_users.py", ["prepare_user_data", "create_audience_user_list"], {}),
    "get_lookalike_audience_statistics": ("family_v0/lookalike_statistics.py", ["score_users"], {}),
    "score_users_for_model_evaluation": ("family_v7/score_for_evaluation.py", ["prepare_user_data", "compute_overlap"],
                                         {}),
    "retrieve_model_quality_report": ("family_v0/model_quality_report.py", ["score_users_for_model_evaluation"], {}),
}
# The evaluation trains HOWSO models too, which needs howso-engine.
EVALUATION = ("score_users_for_model_evaluation", "retrieve_model_quality_report")


def _uploads(big_room, folder: Path) -> dict:
    """The leaves of the ingestion nodes: CSV tables, the audiences as Parquet, embeddings
    marking the shoes users."""
    import pandas as pd

    uploads = {}
    for dataset in ("matching", "segments", "demographics"):
        frame = pd.read_parquet(big_room[dataset])
        uploads[dataset] = frame.to_csv(header=False, index=False)
    audiences = folder / "audiences"
    audiences.mkdir(parents=True)
    (audiences / "dataset.parquet").write_bytes(Path(big_room["audiences"]).read_bytes())
    uploads["audiences"] = audiences
    uploads["embeddings"] = "".join(f"u{i:03d},all,{1.0 if i < 360 else 0.0},{(i % 7) / 7}\n" for i in range(900))
    return uploads


class Room:
    def __init__(self, root: Path, uploads: dict):
        self.root, self.uploads, self.outputs, self.writes = root, uploads, {}, {}

    def run(self, node: str, at=None):
        script, upstream, files = NODES[node]
        mounts = {"config.json": CONFIG, **files, **{n: self.outputs[n] for n in upstream}}
        dataset = node[len("ingest_"):] if node.startswith("ingest_") else None
        if dataset is not None:
            mounts[dataset] = self.uploads[dataset]
        with failing_write(self.root / node / "output", at) as opened:
            result = run_script(self.root / node, SCRIPTS / script, "run.py", ab_archive("v7"), mounts)
        return result, opened


@pytest.fixture(scope="module")
def room(big_room, spark, tmp_path_factory):
    base = tmp_path_factory.mktemp("ab_fail_closed")
    room = Room(base / "nodes", _uploads(big_room, base))
    for node in NODES:
        if node in EVALUATION and not HOWSO_INSTALLED:
            continue
        result, opened = room.run(node)
        assert result.code == 0, (node, result.stderr[-2000:])
        room.outputs[node], room.writes[node] = result.output, len(opened)
    return room


@pytest.mark.parametrize("node", list(NODES))
def test_a_node_failing_at_any_of_its_writes_leaves_nothing(room, tmp_path, node):
    """The last write comes after the node's body has returned (its timing report); the earlier
    ones are the body's own outputs, and a node that went on past one of them would succeed
    without it or leave the others behind."""
    if node not in room.writes:
        pytest.skip("howso-engine is not installed")
    writes = room.writes[node]
    assert writes >= 1, node
    for at in range(1, writes + 1):
        failing = Room(tmp_path / str(at), room.uploads)
        failing.outputs = room.outputs
        result, opened = failing.run(node, at=at)
        assert len(opened) == at, (node, at)
        assert result.code == 1 and "Traceback" not in result.stderr, (node, at, result.stderr[-3000:])
        assert result.safe_error == NO_SPACE, (node, at)
        assert left_behind(result.output) == [], (node, at)


# (node's script, the file it reads below its input folder, as its safe errors name it, the
# other files it reads first): the publisher's optional segments, the advertiser's Parquet
# upload, the audience request, and the room's stored audiences as the view reads them and as
# the publisher's list and estimate check a request against them.
REQUEST = {"generate_audience.json": json.dumps(SPORTY)}
LOOKALIKE_REQUEST = {"lal_audience.json": json.dumps(SPORTY)}
IRREGULAR_FILES = [("family_v0/ingest_segments.py", "segments", "The table 'segments'", {}),
                   ("family_v0/ingest_audiences.py", "audiences/dataset.parquet", "The audiences dataset", {}),
                   ("family_v7/user_list.py", "generate_audience.json", "The audience request", {}),
                   ("family_v0/advertiser_audiences.py", "audiences.json", "The audiences file", {}),
                   ("family_v7/activate_publisher.py", "audiences.json", "The audiences file", REQUEST),
                   ("family_v0/estimate_publisher.py", "audiences.json", "The audiences file", REQUEST),
                   ("family_v7/activate_publisher_lal.py", "audiences.json", "The audiences file", LOOKALIKE_REQUEST),
                   ("family_v0/estimate_publisher_lal.py", "audiences.json", "The audiences file", LOOKALIKE_REQUEST)]


@pytest.mark.parametrize("case", ["named pipe", "folder"])
def test_a_file_that_is_no_regular_file_is_refused_and_leaves_nothing(spark, tmp_path, case):
    """Each file a participant gives these nodes, made a named pipe or a folder, is refused in
    one safe line naming what it is (a folder was "The dataset to ingest does not exist", the
    request's a raw traceback naming its path, an optional table's pipe taken for one not
    published), before any is read, and the node leaves nothing."""
    from irregular_files import make_irregular, refusal, within_limit
    from sandbox import prepare_node, run_prepared

    for script, mount, where, read_first in IRREGULAR_FILES:
        if case == "folder" and mount.endswith(".parquet"):
            continue  # a folder is a Parquet upload's form (of part files)
        root = tmp_path / Path(script).stem
        prepare_node(root, SCRIPTS / script, "run.py", ab_archive("v7"), {"config.json": CONFIG, **read_first})
        make_irregular(case, root / "input" / mount)
        with within_limit():
            result = run_prepared(root, "run.py")
        assert (result.code, result.safe_error) == (1, refusal(where, case)), (script, result.stderr[-2000:])
        assert "Traceback" not in result.stderr
        assert left_behind(result.output) == [], script


@pytest.mark.parametrize("case", ["dangling link", "link loop"])
def test_a_link_that_leads_nowhere_is_refused_as_a_link(spark, tmp_path, case):
    """Each file of IRREGULAR_FILES made a link to nothing is refused as the link it is, by every
    reader alike (the audience request was "The audience request is missing", and an optional
    table a link to nothing could be taken for one not published), and the node leaves nothing;
    the request made a link to itself too (each reader opens a link the same way, whatever it
    leads to)."""
    from irregular_files import link_refusal, make_link, within_limit
    from sandbox import prepare_node, run_prepared

    for script, mount, where, read_first in IRREGULAR_FILES:
        if case == "link loop" and mount != "generate_audience.json":
            continue
        root = tmp_path / Path(script).stem
        prepare_node(root, SCRIPTS / script, "run.py", ab_archive("v7"), {"config.json": CONFIG, **read_first})
        make_link(case, root / "input" / mount, tmp_path / "outside" / Path(script).stem)
        with within_limit():
            result = run_prepared(root, "run.py")
        assert (result.code, result.safe_error) == (1, link_refusal(where)), (script, result.stderr[-2000:])
        assert "Traceback" not in result.stderr
        assert left_behind(result.output) == [], script
