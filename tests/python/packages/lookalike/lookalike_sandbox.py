"""Runs the lookalike rooms' scripts for real: each node in a fresh folder laid
out like its container (input, output, tmp), with PVL_SANDBOX_ROOT pointing at
it, the node's mounts copied in, the package archive assembled and packed from
source and the `korvantix_util` stand-in on the module path. Also builds the
small fixtures of these tests."""
import collections
import csv
import gzip
import io
import json
import random
import shutil
import sys
from pathlib import Path
from typing import Dict, List, Optional, Tuple

REPO = Path(__file__).resolve().parents[4]
ASSETS = REPO / "assets"
SCRIPTS = ASSETS / "lookalike_media"
VIEWS = SCRIPTS / "views"
LINEAGE = ASSETS / "packages" / "kx_media_dcr" / "sqlite"
STAND_INS = REPO / "tests" / "stand_ins"
SAFE_ERROR_PREFIX = "Safe error: "

sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import pack_archive  # noqa: E402
from insights_attack import implied_audience_size  # noqa: E402
from noise_draws import DrawLog, recorded_draws  # noqa: E402,F401 (the suites record through it)
from sandbox import run_main  # noqa: E402
from script_assets import script_bytes  # noqa: E402


def archive_bytes(revision: str) -> bytes:
    """The revision's archive, assembled and packed from its source."""
    _, gzip_name, stream = pack_archive.revision_form(str(LINEAGE / revision))
    return pack_archive.gzip_bytes(stream, gzip_name)


def committed_archive(revision: str) -> Path:
    archive, _, _ = pack_archive.revision_form(str(LINEAGE / revision))
    return ASSETS / "archives" / archive


def purge_package() -> None:
    """Forgets any imported `kx_media_dcr`, so that another revision (or another
    suite's package of that name) imports afresh."""
    for name in [name for name in sys.modules if name == "kx_media_dcr" or name.startswith("kx_media_dcr.")]:
        del sys.modules[name]


def import_revision(revision: str, folder: Path):
    """Extracts the revision's archive into `folder` and imports the package
    from there (a fresh import per revision)."""
    import tarfile

    folder.mkdir(parents=True, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(archive_bytes(revision))) as archive:
        archive.extractall(folder)
        top = archive.getnames()[0].split("/")[0]
    root = folder / top if top != "kx_media_dcr" else folder
    purge_package()
    sys.path.insert(0, str(root))
    sys.path.insert(0, str(STAND_INS / "python"))
    try:
        import kx_media_dcr
    finally:
        sys.path.remove(str(root))
        sys.path.remove(str(STAND_INS / "python"))
    return kx_media_dcr


class Pipeline:
    """The nodes of one room run one after another; `outputs[name]` is a node's
    output folder, mountable into later nodes as "@name"."""

    def __init__(self, work: Path, archive_mount: str, archive: bytes, extra_mounts: Optional[Dict] = None):
        self.work = work
        self.archive_mount = archive_mount
        self.archive = archive
        self.extra_mounts = dict(extra_mounts or {})
        self.outputs: Dict[str, Path] = {}
        # Each node's script, mounts and options as it last ran to success (`ok`), and the name
        # its script runs as.
        self.nodes: Dict[str, tuple] = {}
        self.scripts: Dict[str, str] = {}
        self.logs: Dict[str, str] = {}
        # The noise draws of the runs a fixture made inside `recorded_draws()`, where it recorded them.
        self.draws: Optional[DrawLog] = None
        # The worker sets the task's secret, from which noisy computations seed their noise.
        self.env = {"LOG_LEVEL": "DEBUG", "RESULT_HASH_HASH": "0a1b2c3d" + "0" * 56}

    def run(self, name: str, script: Path, mounts: Dict[str, object], script_as: str = "run.py", package: bool = True):
        self.prepare(name, script, mounts, script_as, package)
        return self.rerun(name)

    def prepare(self, name: str, script: Path, mounts: Dict[str, object], script_as: str = "run.py",
                package: bool = True) -> Path:
        """Lays out the node's folder with its mounts, without running it; its root."""
        root = self.work / name
        if root.exists():
            shutil.rmtree(root)
        for folder in ("input", "output", "tmp"):
            (root / folder).mkdir(parents=True)
        all_mounts = {script_as: script_bytes(script)}
        if package:
            all_mounts[self.archive_mount] = self.archive
            all_mounts.update(self.extra_mounts)
        all_mounts.update(mounts)
        for mount, source in all_mounts.items():
            target = root / "input" / mount
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(source, str) and source.startswith("@"):
                source = self.outputs[source[1:]]
            if isinstance(source, bytes):
                target.write_bytes(source)
            elif isinstance(source, str):
                target.write_text(source)
            elif source.is_dir():
                shutil.copytree(source, target)
            else:
                shutil.copy(source, target)
        self.scripts[name] = script_as
        self.outputs[name] = root / "output"
        return root

    def rerun(self, name: str):
        """Runs the node laid out by `prepare` in its folder as it is (what an earlier run left in
        its output included)."""
        root = self.work / name
        result = run_main(root / "input" / self.scripts[name], root, dict(self.env, PVL_SANDBOX_ROOT=str(root)),
                          STAND_INS / "python")
        self.outputs[name] = root / "output"
        self.logs[name] = result.stderr
        return result

    def ok(self, name, script, mounts, script_as: str = "run.py", package: bool = True) -> Path:
        result = self.run(name, script, mounts, script_as, package)
        assert result.returncode == 0, f"{name} failed:\n{result.stderr[-4000:]}"
        self.nodes[name] = (script, dict(mounts), {"script_as": script_as, "package": package})
        return self.outputs[name]

    def ingest_upload(self, scripts: Path, upload: bytes, matching: bytes, apart: bool) -> List[str]:
        """Ingests the audiences' CSV `upload` and the publisher's `matching` with the scripts of
        `scripts`: apart (an audiences node, then the matching against it) or in one node, as the
        revision's room does; the nodes that hold them."""
        ingest = {"script_as": "ingest.py"}
        if apart:
            self.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": upload}, **ingest)
            self.ok("ingest_matching", scripts / "ingest_matching.py",
                    {"ingest_audiences": "@ingest_audiences", "matching": matching}, **ingest)
            return ["ingest_audiences", "ingest_matching"]
        self.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                {"audiences/dataset.csv": upload, "matching": matching}, **ingest)
        return ["ingest_matching_info"]


# What every lookalike room draws, and the nodes that draw it: the audience sizes and overlaps,
# the counts of the insights of the advertiser's and of the modelled audiences, and the scoring's
# decision of which scopes learn an audience.
ROOM_FIGURES = {"audience_size", "overlap", "insights.count", "lookalike.scope_seed",
                "lookalike.scope_users"}
DRAWING_NODES = {"consentless_overlap_insights", "score_users", "modelled_audience_insights"}


def assert_shares_of_the_published_overlap(insights: Path, bucket: int) -> None:
    """Every audience whose overlap the insights node shows has rows that pin the audience size
    their shares in the overlap are of, and that size is the overlap shown: the insights draw no
    second size (one drawn with the overlap's noise on another count, the relevant users say,
    would give the difference of the two counts away)."""
    overlaps = {entry["audience_type"]: entry["overlap_size"]
                for entry in load_json(insights / "overlap.json")["overlap_statistics"]}
    implied = {audience["audience_type"]: implied_audience_size(audience, bucket=bucket)
               for audience in load_json(insights / "segments.json")["audiences"]}
    shown = {name: overlap for name, overlap in overlaps.items() if overlap}
    assert shown and {name: implied[name] for name in shown} == shown, (shown, implied)


# The nodes of two steps: each prepares the advertiser's database, then computes over it.
TWO_STEP_NODES = ("consentless_overlap_insights", "modelled_audience_insights")


def kill_at_every_write(pipeline: "Pipeline", node: str) -> int:
    """Runs the node as `pipeline` last ran it, in a folder of its own, killed right after each of
    its writes in turn (`node_kills.assert_every_kill_leaves_nothing`, against the output of the
    pipeline's run); the number of its writes."""
    from node_kills import assert_every_kill_leaves_nothing, visible_files

    reference = visible_files(pipeline.outputs[node])
    script, mounts, options = pipeline.nodes[node]
    killed = f"{node}_killed"
    root = pipeline.prepare(killed, script, mounts, **options)
    return assert_every_kill_leaves_nothing(lambda: pipeline.rerun(killed), root / "output", reference, same_output)


def _run_alone(pipeline: "Pipeline", node: str, name: str) -> Tuple[Path, List[str]]:
    """Lays the node out as `pipeline` last ran it in a folder `name` of its own and runs it there
    alone: (its root, the entries of its output, which the runs after it must leave)."""
    from concurrent_runs import entries

    script, mounts, options = pipeline.nodes[node]
    root = pipeline.prepare(name, script, mounts, **options)
    lone = pipeline.rerun(name)
    assert lone.returncode == 0, lone.stderr[-3000:]
    return root, entries(root / "output")


def runs_beside_each_other(pipeline: "Pipeline", node: str, pairs: int = 8) -> None:
    """Runs the node as `pipeline` last ran it, in a folder of its own, as two runs started together
    in that one root, `pairs` times, each pair over a fresh root (the package not unpacked yet:
    both unpack it at once) and an output folder holding 200 dead runs' staging folders: both
    succeed with the output of a lone run (`concurrent_runs.assert_pairs_keep_each_other`); then a
    run keeps a live run's staging and removes the dead ones'
    (`concurrent_runs.assert_only_dead_runs_are_removed`)."""
    from concurrent_runs import assert_only_dead_runs_are_removed, assert_pairs_keep_each_other

    paired = f"{node}_paired"
    root, reference = _run_alone(pipeline, node, paired)

    def fresh():
        shutil.rmtree(root / "tmp")
        (root / "tmp").mkdir()

    run = lambda: pipeline.rerun(paired)  # noqa: E731
    assert_pairs_keep_each_other(run, root / "output", ".output.partial-", reference, pairs=pairs, fresh=fresh,
                                 as_folder=True)
    assert_only_dead_runs_are_removed(run, root / "output", ".output.partial-", reference, as_folder=True)


def scratch_removed_beside(pipeline: "Pipeline", node: str, scratch: str = "db.db") -> None:
    """Runs the node as `pipeline` last ran it, in a folder of its own, where a run beside it
    removes its scratch database `scratch` under its final name first, each time this run
    removes it: the run must succeed with a lone run's output
    (`concurrent_runs.assert_scratch_removed_beside_is_no_failure`)."""
    from concurrent_runs import assert_scratch_removed_beside_is_no_failure

    beside = f"{node}_beside"
    root, reference = _run_alone(pipeline, node, beside)
    assert_scratch_removed_beside_is_no_failure(lambda: pipeline.rerun(beside), root / "output" / scratch, reference)


def stale_scratch_before_run(pipeline: "Pipeline", node: str, scratch: str = "db.db") -> None:
    """Runs the node as `pipeline` last ran it, in a folder of its own whose output folder holds
    a stale scratch database under its final name `scratch`, as a killed run left it (the
    prepared advertiser's tables of another upload): the node must remove it and write its own,
    publishing exactly what the pipeline's run published (taken in, the node failed on its rows
    or published them with its own) and leaving no database beside its output
    (`node_kills.assert_stale_scratch_is_removed`)."""
    from node_kills import assert_stale_scratch_is_removed, visible_files

    reference = visible_files(pipeline.outputs[node])
    script, mounts, options = pipeline.nodes[node]
    stale = f"{node}_stale"
    root = pipeline.prepare(stale, script, mounts, **options)
    assert_stale_scratch_is_removed(lambda: pipeline.rerun(stale), root / "output", scratch, reference, same_output)


def nodes_failing_on_unopenable_databases(pipeline: "Pipeline") -> List[str]:
    """Runs every node the pipeline ran again, each in a folder of its own where the database
    engine cannot create or open a file (`open_failures`): a node that opens a database must
    end with the safe error that says so, no traceback, and leave nothing; one that opens none
    must run as before. The nodes that opened one."""
    from open_failures import CANNOT_OPEN, databases_cannot_open
    from write_limits import files_under

    failing = []
    for name, (script, mounts, options) in list(pipeline.nodes.items()):
        unopenable = f"{name}_unopenable"
        with databases_cannot_open(pipeline.work / unopenable) as refused:
            result = pipeline.run(unopenable, script, mounts, **options)
        if not refused:
            assert result.returncode == 0, f"{name}:\n{result.stderr[-2000:]}"
            continue
        assert (result.returncode, safe_error(result)) == (1, CANNOT_OPEN), f"{name}:\n{result.stderr[-2000:]}"
        assert "Traceback" not in result.stderr and files_under(pipeline.outputs[unopenable]) == [], name
        failing.append(name)
    return failing


def same_output(first: bytes, second: bytes) -> bool:
    """Whether two files are the same output of a node: the same bytes, or for JSON documents the
    same document but for the random "id" of each aggregation."""
    if first == second:
        return True
    try:
        return _without_ids(json.loads(first)) == _without_ids(json.loads(second))
    except ValueError:
        return False


def _without_ids(value):
    if isinstance(value, dict):
        return {key: _without_ids(item) for key, item in value.items() if key != "id"}
    if isinstance(value, list):
        return [_without_ids(item) for item in value]
    return value


def safe_error(result) -> Optional[str]:
    """The safe message that the guard reported, or None."""
    for line in result.stderr.splitlines():
        if line.startswith(SAFE_ERROR_PREFIX):
            return line[len(SAFE_ERROR_PREFIX):]
    return None


def csv_bytes(rows) -> bytes:
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    return out.getvalue().encode()


def read_lines(path: Path) -> List[str]:
    return [row[0] for row in csv.reader(io.StringIO(path.read_text())) if row]


def load_json(path: Path):
    return json.loads(path.read_text())


SEGMENTS = ("sports", "news", "cars", "travel")


class Fixture:
    """A small publisher and advertiser with planted signals.

    800 publisher users; users 0 to 739 have a matching id. Every user has a
    primary segment, a fifth a second one; the last ten have the literal
    segment "N/A". The advertiser's audience "auto_intenders" holds most
    matchable users of segment "cars" and a few others, "travelers" the same
    for "travel", "tiny" 30 users; 40 audience rows name matching ids that the
    publisher does not have, and some rows are repeated.

    With `irregular`, the publisher's matched users also differ from its relevant
    ones (see `_add_irregular_users`): 60 more users with a matching id and
    demographics rows for half of them but no segment row, in the two large
    audiences at random, and 40 of the users above with a second matching id, the
    audience holding one of the two or both.

    With `within_bound`, "tiny" holds the first 30 matchable users in at most one of the two
    large audiences, so no id of the upload is in more types than an id counts in and every
    figure can be counted by hand from the upload as written."""

    USERS = 800
    MATCHABLE = 740
    UNSEGMENTED = 60
    SECOND_IDS = range(100, 140)

    def __init__(self, seed: int = 7, demographics: bool = True, irregular: bool = False, within_bound: bool = False):
        rng = random.Random(seed)
        self.users = [f"u{i:03d}" for i in range(self.USERS)]
        self.segments: Dict[str, List[str]] = {}
        for i, user in enumerate(self.users):
            if i >= self.USERS - 10:
                self.segments[user] = ["N/A"]
                continue
            first = SEGMENTS[rng.randrange(len(SEGMENTS))]
            chosen = [first]
            if rng.random() < 0.2:
                chosen.append(rng.choice([s for s in SEGMENTS if s != first]))
            self.segments[user] = chosen
        self.matching = {user: f"mid{i}" for i, user in enumerate(self.users[: self.MATCHABLE])}
        self.audiences: Dict[str, List[str]] = {"auto_intenders": [], "travelers": [], "tiny": []}
        for user, matching_id in self.matching.items():
            for audience, segment in (("auto_intenders", "cars"), ("travelers", "travel")):
                p = 0.9 if segment in self.segments[user] else 0.06
                if rng.random() < p:
                    self.audiences[audience].append(matching_id)
        large = set(self.audiences["auto_intenders"]) & set(self.audiences["travelers"])
        tiny = [m for m in (self.matching[u] for u in self.users[:self.MATCHABLE]) if not within_bound or m not in large]
        self.audiences["tiny"] = tiny[:30]
        self.external = [f"ext{j}" for j in range(40)]
        self.audiences["auto_intenders"] += self.external
        self.unsegmented: List[str] = []
        self.second_ids: Dict[str, str] = {}
        if irregular:
            self._add_irregular_users(random.Random(seed + 1000), demographics)
        rows = [(m, a) for a, ids in self.audiences.items() for m in ids]
        if within_bound:
            types_of = collections.Counter(m for m, _ in set(rows))
            assert max(types_of.values()) <= 2, types_of.most_common(3)
        self.repeated = rows[:5]
        self.audience_rows = rows + self.repeated
        self.demographics = {}
        if demographics:
            for i, user in enumerate(self.users):
                if i < 20:
                    continue
                age = "" if i % 97 == 0 else rng.choice(["18-24", "25-34", "35-44"])
                self.demographics[user] = (age, rng.choice(["f", "m"]))
            for j, user in enumerate(self.unsegmented[::2]):
                self.demographics[user] = (("18-24", "25-34", "35-44")[j % 3], "fm"[j % 2])

    def _add_irregular_users(self, rng: random.Random, demographics: bool) -> None:
        """Publisher users that are matched but not relevant in a room without embeddings (no
        segment row), and users with two matching ids uploaded by one or by both; drawn from
        a generator of their own, so the regular users stay as they are."""
        for j in range(self.UNSEGMENTED):
            user, matching_id = f"u{self.USERS + j}", f"mid{self.USERS + j}"
            self.unsegmented.append(user)
            self.matching[user] = matching_id
            for audience, p in (("auto_intenders", 0.5), ("travelers", 0.3)):
                if rng.random() < p:
                    self.audiences[audience].append(matching_id)
        for i in self.SECOND_IDS:
            user = self.users[i]
            second = self.second_ids[user] = f"mid{1000 + i}"
            for ids in (self.audiences["auto_intenders"], self.audiences["travelers"]):
                if self.matching[user] in ids:
                    if i % 2:
                        ids[ids.index(self.matching[user])] = second  # uploaded by the second id alone
                    else:
                        ids.append(second)  # uploaded by both

    def matching_pairs(self) -> List[tuple]:
        """Every (user, matching id) row of the publisher's matching data."""
        return list(self.matching.items()) + list(self.second_ids.items())

    def files(self) -> Dict[str, bytes]:
        segments = [(u, s) for u in self.users for s in self.segments[u]]
        return {
            "segments": csv_bytes(segments),
            "matching": csv_bytes(self.matching_pairs()),
            "audiences": csv_bytes(self.audience_rows),
            "demographics": csv_bytes((u, a, g) for u, (a, g) in self.demographics.items()),
        }

    def matched_users(self, audience: str) -> set:
        """The relevant users (those with a segment row) that an id of the audience matches."""
        ids = set(self.audiences[audience])
        relevant = set(self.users)
        return {u for u, m in self.matching_pairs() if m in ids and u in relevant}

    def in_segment(self, segment: str) -> set:
        return {u for u in self.users if segment in self.segments[u]}


def round_away(value: int, bucket: int) -> int:
    """Rounding to a bucket with halves away from zero, as the database does."""
    return int((value + bucket // 2) // bucket * bucket) if bucket else value


def rank_auc(ranked: List[str], population: List[str], positives: set) -> float:
    """AUC of a ranking over `population`: listed users score by their place,
    unlisted users tie below them all."""
    from sklearn.metrics import roc_auc_score

    place = {user: len(ranked) - i for i, user in enumerate(ranked)}
    scores = [place.get(user, 0) for user in population]
    labels = [1 if user in positives else 0 for user in population]
    return roc_auc_score(labels, scores)


def tar_with(member_name: str, data: bytes = b"x = 1\n", link: bool = False) -> bytes:
    """A gzip tar archive with one crafted member."""
    import tarfile

    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        info = tarfile.TarInfo(member_name)
        if link:
            info.type = tarfile.SYMTYPE
            info.linkname = "/etc/passwd"
            tar.addfile(info)
        else:
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return gzip.compress(out.getvalue())


# The digest of the publisher's data that hand-written training data carry (as the preparation
# writes them in "scopes.json"): the scoring keys its draws by it.
TRAINING_DATA = {"embeddings": "5a" * 16}


def bound_secret(kx, secret: str, data=None) -> bytes:
    """The secret the scoring of hand-written training data (`write_scopes`) derives its draws,
    folds and held-out users from: the task's `secret` (hexadecimal) bound to their data."""
    noise = kx.privacy.FigureNoise(secret=bytes.fromhex(secret))
    document = {kx.publisher_data.SCOPES_KEY: data or TRAINING_DATA}
    return kx.publisher_data.bound(noise, kx.publisher_data.from_json(document, "training data")).secret


def write_scopes(folder, scopes, total, requests=None, data=None):
    """Training files and "scopes.json" as the preparation writes them; `scopes`
    maps a scope to its data frame (user_id, matchable, at_ columns, e columns), `requests`
    (optional) a type ("type_<k>" of column "at_<k>") to the digest of its upload (hexadecimal)
    and `data` the digests of the publisher's data (TRAINING_DATA by default)."""
    entries = {}
    for k, (scope, frame) in enumerate(scopes.items()):
        frame.to_csv(folder / f"training_data_scope_{k}.csv", header=False, index=False)
        audience_columns = [c for c in frame.columns if c.startswith("at_")]
        entries[scope] = {"file": f"training_data_scope_{k}.csv", "columns": list(frame.columns),
                          "prematch_count": len(frame), "postmatch_count": int(frame[audience_columns].max(axis=1).sum()),
                          "audience_type_columns": {f"type_{c[3:]}": c for c in audience_columns}}
    document = {"total_num_users_across_scopes": total, "scopes": entries, "publisher_data": data or TRAINING_DATA}
    if requests is not None:
        document["audience_type_requests"] = requests
    (folder / "scopes.json").write_text(json.dumps(document))


# Scored users of the list tests: 3,000 of a population of 5,000 per type.
SCORED, POPULATION = 3_000, 5_000


def ranked(count=SCORED, prefix="p"):
    return [f"{prefix}{i:05d}" for i in range(count)]


def scored_users(folder: Path, population: int = POPULATION, types=("t",)) -> Path:
    """The scored users of each type as score_users leaves them: 3,000 of a population of
    5,000 ranked best first (of type "t" "p00000" on, of any other its name and the rank), none
    in the overlap, a seed audience of 400 users (offered)."""
    folder.mkdir(parents=True, exist_ok=True)
    entries = []
    for audience in types:
        users = ranked(prefix="p" if audience == "t" else f"{audience}_")
        (folder / f"scored_{audience}.csv").write_text("".join(f"{user},{1 - i / SCORED:.6f},0\n"
                                                              for i, user in enumerate(users)))
        (folder / f"seed_{audience}.csv").write_text("".join(f"s{i}\n" for i in range(400)))
        entries.append({"audience_type": audience, "model_name": "XGB", "path": f"scored_{audience}.csv",
                        "num_users": SCORED, "num_audience_users_in_overlap": 0, "publisher_population_size": population,
                        # The scoring ranked the whole population and kept the best 3,000.
                        "num_scored_users": population, "num_top_users": SCORED,
                        "seed_users_path": f"seed_{audience}.csv", "upload": {"total": "12345", "members": 400}})
    (folder / "scored_users.json").write_text(json.dumps({"scored_users": entries,
                                                          "publisher_data": {"users": {"total": "7", "rows": 600}}}))
    return folder


# Activated-audience entries the lookalike packages refuse, each after a valid entry (so that
# the refusal is seen to leave nothing written), with the safe message: what the room does not
# offer (another kind of audience, a type without a model, a reach beyond the scored share,
# between two whole ones or of none) and malformed entries (which crashed with a raw traceback).
VALID_ENTRY = {"audience_type": "travelers", "reach": 20, "is_published": True}
NOT_OFFERED = ("The lookalike audience of type '{}' at reach '{}' is not offered: only the reaches of the "
               "audience sizes of a type with a model can be activated")
ACTIVATION_REFUSALS = [
    ({"audience_type": "travelers", "activation_type": "retarget", "reach": 20, "is_published": True},
     "The activated audience of type 'travelers' is not a lookalike audience, the only kind of audience this "
     "room offers"),
    ({"audience_type": "tiny", "reach": 5}, NOT_OFFERED.format("tiny", 5)),
    ({"audience_type": "travelers", "reach": 31}, NOT_OFFERED.format("travelers", 31)),
    ({"audience_type": "travelers", "reach": 20.5}, NOT_OFFERED.format("travelers", 20.5)),
    ({"audience_type": "travelers", "reach": 0}, NOT_OFFERED.format("travelers", 0)),
    ({"audience_type": "travelers"}, "Reach value 'None' must be within [0, 100]"),
    # A reach is compared as written: these read as the offered 10.0 and 20.0 (`upload_text`
    # writes them bare).
    ({"audience_type": "travelers", "reach": "9.9999999999999999"}, NOT_OFFERED.format("travelers", 10.0)),
    ({"audience_type": "travelers", "reach": "20.000000000000001"}, NOT_OFFERED.format("travelers", 20.0)),
    (["travelers", 20], "Every activated audience must be a JSON object"),
    ({"audience_type": ["travelers"], "reach": 20}, "No set of scored users exists for requested audience type "
                                                    "'[\\'travelers\\']'"),
]
