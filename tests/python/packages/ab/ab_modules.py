"""The audience modules of the AB media package, imported from their source under a name of
their own (with the shared error and logging modules they use), and the fixture room."""
import atexit
import importlib
import re
import shutil
import sys
import tarfile
import tempfile
from pathlib import Path

import pandas as pd

ROOT = Path(__file__).resolve().parents[4]
LINEAGE = ROOT / "assets" / "packages" / "kx_media_dcr" / "media_insights"
API_ARCHIVE = ROOT / "assets" / "archives" / "data_lab" / "kx_media_dcr_api.tar.gz"
STAND_INS = ROOT / "tests" / "stand_ins" / "python"
sys.path.insert(0, str(ROOT / "tools"))
import pack_archive  # noqa: E402
PACKAGE = "kx_ab_modules"
# The shared modules they use, from the revision that holds them.
SHARED = (("base", "error.py"), ("base", "logger.py"), ("v4", "utils.py"), ("v4", "outputs.py"), ("base", "timing.py"),
          ("base", "privacy.py"), ("base", "published_figures.py"), ("base", "seed_bound.py"), ("base", "model_noise.py"),
          ("base", "neighbour_regions.py"), ("base", "strict_input.py"), ("base", "safe_text.py"),
          ("base", "table_rules.py"), ("base", "table_text.py"), ("base", "regular_files.py"), ("base", "parquet_check.py"),
          ("base", "request_reader.py"), ("base", "request_shape.py"), ("base", "node_failures.py"),
          ("base", "run_locks.py"), ("base", "published_sets.py"), ("base", "io_causes.py"), ("base", "limits.py"),
          ("base", "cores.py"),
          ("v4", "model_quality.py"), ("v4", "stored_embeddings.py"), ("v4", "embedding_rows.py"),
          ("v5", "helper.py"))
# The modules privacy.py re-exports, one a concern (those it imports).
SHARED += tuple(("base", f"{name}.py") for name in re.findall(
    r"^from \.(\w+) import", (LINEAGE / "base" / "kx_media_dcr" / "privacy.py").read_text(), re.M))
MODULES = ("versions", "rounding", "audience", "segmentation", "activation", "estimate_audience_size", "overlap",
           "data_attributes", "lookalike_audience_statistics", "howso_model", "config", "insights", "score_users",
           "model_quality", "request_keys", "publisher_data", "strict_input", "privacy")


def _assembled(revision: str, name: str) -> bytes:
    """The text of a module as the revision's archive holds it (a revision may extend its
    parent's module)."""
    sources = pack_archive.revision_sources(str(LINEAGE / revision))
    return pack_archive.read_member(sources[f"kx_media_dcr/{name}"])


def import_modules(target: Path):
    """The package's modules, loaded from a copy under `target` without its top-level imports
    (those need the ingestion and scoring modules of the lineage)."""
    package = target / PACKAGE
    package.mkdir(parents=True)
    for revision, name in SHARED:
        (package / name).write_bytes(_assembled(revision, name))
    for source in (LINEAGE / "ab_v7" / "kx_media_dcr").glob("*.py"):
        if source.name != "__init__.py":
            (package / source.name).write_bytes(_assembled("ab_v7", source.name))
    (package / "__init__.py").write_text("")
    for path in (str(target), str(STAND_INS)):
        if path not in sys.path:
            sys.path.insert(0, path)
    return {name: importlib.import_module(f"{PACKAGE}.{name}") for name in MODULES}


def put_api_on_path() -> None:
    """The result models as rooms get them: unpacked from the committed archive."""
    target = tempfile.mkdtemp(prefix="kx_api_")
    # Its modules are imported on demand while the tests run: the folder goes at exit.
    atexit.register(shutil.rmtree, target, True)
    with tarfile.open(API_ARCHIVE) as tar:
        tar.extractall(target, filter="data")
    sys.path.insert(0, target)


def user(i: int) -> str:
    return f"u{i:03d}"


def write_room(folder: Path, scale: int = 1) -> dict:
    """Three hundred publisher users (times `scale`) with segments and demographics; the
    advertiser's audience "shoes" reaches users 0 to 119 (times `scale`; users 0 to 9 through
    two matching ids each), "bags" users 100 to 199 (times `scale`) and twenty ids that match
    nobody."""
    folder.mkdir(parents=True, exist_ok=True)
    users = range(300 * scale)
    matching = [(user(i), f"m{i:03d}") for i in users] + [(user(i), f"n{i:03d}") for i in range(10)]
    audiences = ([(f"m{i:03d}", "shoes") for i in range(120 * scale)] + [(f"n{i:03d}", "shoes") for i in range(10)]
                 + [(f"m{i:03d}", "bags") for i in range(100 * scale, 200 * scale)]
                 + [(f"x{i:03d}", "bags") for i in range(20)])
    segments = [(user(i), s) for i in users for s, k in (("sports", 2), ("music", 3), ("travel", 5)) if i % k == 0]
    demographics = [(user(i), ("18-24", "25-34", "35-44")[i % 3], None if i % 10 == 9 else ("f" if i % 4 < 2 else "m"))
                    for i in users]
    paths = {}
    for name, rows, columns in (("matching", matching, ["user_id", "matching_id"]),
                                ("audiences", audiences, ["matching_id", "audience_type"]),
                                ("segments", segments, ["user_id", "segment"]),
                                ("demographics", demographics, ["user_id", "age", "gender"]),
                                ("relevant_users", [(user(i),) for i in users], ["user_id"])):
        paths[name] = str(folder / f"{name}.parquet")
        pd.DataFrame(rows, columns=columns).to_parquet(paths[name], index=False)
    return paths


# Each package revision with the script family its rooms run: v7 rooms choose no Spark inputs,
# those of v0 to v6 name them and those from v1 on check remarketing before activating.
FAMILIES = {"v7": "family_v7", "v4": "family_v2", "v2": "family_v2", "v1": "family_v0", "v0": "family_v0"}
# Ingestion nodes of v0 and v1 store each dataset under its own name, later ones as "dataset.parquet";
# the embeddings are "embeddings.parquet" in every revision.
OWN_NAMES = ("v0", "v1")


def stored_name(revision: str, dataset: str) -> str:
    return f"{dataset}.parquet" if revision in OWN_NAMES or dataset == "embeddings" else "dataset.parquet"


def ab_archive(revision: str) -> Path:
    return ROOT / "assets" / "archives" / "ab_media" / f"kx_media_dcr_{revision}.tar.gz"


# The archives that carry AB v7's scoring, insights and lookalike statistics (the data labs
# inherit them), and the room kind of the registry each publishes under.
INHERITING_ARCHIVES = {"ab_v7": ab_archive("v7"),
                       "data_lab_v13": ROOT / "assets" / "archives" / "data_lab" / "kx_media_dcr_v13.tar.gz",
                       "data_lab_v15": ROOT / "assets" / "archives" / "data_lab" / "kx_media_dcr_v15.tar.gz"}
ROOM_KIND_OF = {"ab_v7": "ab", "data_lab_v13": "data_lab", "data_lab_v15": "data_lab"}


def published_count(module, figure, ids, minimum):
    """A count of the users `ids` as a result publishes it: noised from those users (with the
    secret set), null below `minimum` or when it counts nobody; `module` is the package module
    that publishes it."""
    noise = module.FigureNoise()
    return module.hide_below(noise.count(figure, noise.digest(ids), len(ids)), minimum) if len(ids) else None


# The key of the publisher's data that the files written by hand below record, as the nodes
# record the data their draws were bound to.
PUBLISHER_DATA = "2" * 64


def record_request(folder: Path, name: str = "users.request.json", key: str = "1" * 64,
                   data: str = PUBLISHER_DATA, **more) -> None:
    """The key of the request behind a user list ("users.request.json") or behind scored users
    ("scored_seed.json", with `target_ref`), and of the publisher's data its draws are bound to,
    as the list node and the scoring record them."""
    (Path(folder) / name).write_text(__import__("json").dumps({**more, "request_key": key, "publisher_data": data}))


def with_request_keys(audiences: dict) -> dict:
    """Overlap metadata entries with the request key the overlap records for each type."""
    import hashlib

    return {t: {**entry, "request_key": hashlib.sha256(t.encode()).hexdigest()} for t, entry in audiences.items()}


def overlap_metadata(audiences: dict) -> str:
    """The text of an overlap's metadata holding `audiences` and the key of the matching data."""
    return __import__("json").dumps({"audiences": audiences, "publisher_data": PUBLISHER_DATA})


def training_index(dense: list, one_hot: list = ()) -> str:
    """The text of a training table's index ("training_data.json") of these feature columns."""
    return __import__("json").dumps({"feature_columns": list(dense) + list(one_hot), "dense_columns": list(dense),
                                     "one_hot_columns": list(one_hot), "publisher_data": PUBLISHER_DATA})


def write_training_index(folder: Path, dense: list, one_hot: list = (), hide: bool = False) -> None:
    """The files the training-data node writes beside its table: its index ("training_data.json")
    of these feature columns, and the room's settings it hands on (absolute values shown unless
    `hide`), which the model evaluation and its report follow."""
    folder = Path(folder)
    (folder / "training_data.json").write_text(training_index(dense, one_hot))
    (folder / "room_settings.json").write_text(__import__("json").dumps({"hide_absolute_audience_sizes": hide}))


def allow_small_lists(monkeypatch, ab) -> None:
    """Lets lists below the minimum audience size be built and handed out, for tests of which
    users a list of the small fixture room holds; the minimum itself is tested apart."""
    monkeypatch.setattr(ab["activation"], "list_allowed", lambda noise, key, users: True)


class secret_set:
    """The task's secret set for the length of a with-block."""

    def __init__(self, value):
        self.value = value

    def __enter__(self):
        import os

        self.saved = os.environ.get("RESULT_HASH_HASH")
        os.environ["RESULT_HASH_HASH"] = self.value

    def __exit__(self, *_):
        import os

        if self.saved is None:
            os.environ.pop("RESULT_HASH_HASH", None)
        else:
            os.environ["RESULT_HASH_HASH"] = self.saved
