import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))

from mi_package_fixtures import make_fixture  # noqa: E402
from mi_package_rooms import INGEST, Room, room_config  # noqa: E402

EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE", "JACCARD"]}
PIPELINE_TWIN = {"v2": "v1"}
PIPELINE = INGEST + ["compute_overlap_statistics", "compute_insights", "prepare_training_data", "score_users",
                     "compute_available_audiences", "retrieve_model_quality_report"]


@pytest.fixture(scope="session")
def media_fixture():
    return make_fixture()


class Rooms:
    """One fully run room per version (and setting), shared by every test of the session."""

    def __init__(self, factory, fixture):
        self.factory = factory
        self.fixture = fixture
        self.rooms = {}

    def get(self, version, embeddings=False, **settings):
        if version == "v3":
            settings.setdefault("exclusion", True)
        key = (version, embeddings, json.dumps(settings, sort_keys=True))
        if key not in self.rooms:
            settings.setdefault("model_evaluation", EVALUATION)
            root = self.factory.mktemp(f"room_{version}")
            room = Room(version, root, room_config(version, **settings))
            for name, content in self.fixture.files(embeddings=embeddings).items():
                room.publish(name, content)
            nodes = PIPELINE + (["score_users_for_model_evaluation"] if version == "v3" else [])
            if version == "v3":
                nodes.remove("retrieve_model_quality_report")
                nodes.append("retrieve_model_quality_report")
            room.run_all(nodes)
            self.rooms[key] = room
        return self.rooms[key]

    def derive(self, version, config=None, **settings):
        """A room that reuses the node outputs and files of the fully run room of `version`
        (read only), with its own configuration text and its own folder for new runs. Compute
        v2 runs the scripts and archive of v1 up to the audiences, so it reuses v1's run."""
        base = self.get(PIPELINE_TWIN.get(version, version))
        root = self.factory.mktemp(f"derived_{version}")
        room = Room(version, root, config if config is not None else room_config(version, **settings))
        room.files = dict(base.files)
        room.outputs = dict(base.outputs)
        return room

    def fresh(self, version, **settings):
        """A room with nothing run yet."""
        root = self.factory.mktemp(f"fresh_{version}")
        return Room(version, root, room_config(version, **settings))


@pytest.fixture(scope="session")
def rooms(tmp_path_factory, media_fixture):
    return Rooms(tmp_path_factory, media_fixture)
