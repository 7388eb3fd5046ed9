"""What participants may learn from the SQLite media insights packages (v0 to v3 archives):
noise drawn from the task's secret only, model quality measured on users no model saw,
published counts under one rule, and no user list of a type whose overlap is published as 0."""
import csv
import json
import sqlite3

import numpy as np
import pytest
from sklearn.metrics import roc_auc_score

from mi_package_rooms import ARCHIVES, ARCHIVE_OF, imported_package
from rate_steps import step_of

ARCHIVE_VERSIONS = ["v0", "v3"]  # the two archives: v0 to v2 share one
SECRET = "0a1b2c3d" + "0" * 56
# The v1 room with embeddings (two scopes) that test_mi_package_rooms also runs.
SCOPED_EVALUATION = {"preScopeMerge": ["ROC_CURVE", "DISTANCE_TO_EMBEDDING"], "postScopeMerge": ["DISTANCE_TO_EMBEDDING"]}


@pytest.fixture
def package(request, tmp_path):
    with imported_package(ARCHIVES / ARCHIVE_OF[request.param], tmp_path / "package") as kx:
        yield kx


def write_csv(path, rows):
    with open(path, "w", newline="") as out:
        csv.writer(out, lineterminator="\n").writerows(rows)
    return str(path)


def small_room(kx, folder):
    """Ingests 400 matchable users, a large audience "big" (300 users) and a small one
    "small" (20 users) and computes the noisy overlap with the minimum of the rooms (150)."""
    users = [f"u{i:03d}" for i in range(400)]
    audiences = [(f"m{i:03d}", "big") for i in range(300)] + [(f"m{i:03d}", "small") for i in range(380, 400)]
    o = str(folder)
    kx.ingest_audiences(output_dir=o, csv_path=write_csv(folder / "audiences.csv", audiences))
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                       matching_csv_path=write_csv(folder / "matching.csv", [(u, "m" + u[1:]) for u in users]))
    kx.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db", audiences_path=f"{o}/audiences.db",
                     output_dir=o, min_overlap_size_in_statistics=150, add_noise=True)
    return json.loads((folder / "overlap.json").read_text())["overlap_statistics"]


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_noise_comes_from_the_tasks_secret_and_fails_closed(package, tmp_path, monkeypatch):
    def sizes(secret, name):
        folder = tmp_path / name
        folder.mkdir()
        if secret is None:
            monkeypatch.delenv("RESULT_HASH_HASH", raising=False)
        else:
            monkeypatch.setenv("RESULT_HASH_HASH", secret)
        return [(s["advertiser_size"], s["overlap_size"]) for s in small_room(package, folder)]

    first, again = sizes(SECRET, "first"), sizes(SECRET, "again")
    other = sizes("ff00ee11" + "0" * 56, "other")
    assert first == again  # one task, one result
    assert first != other  # the draws follow the secret, not a constant of the package
    assert all(abs(a - 300) <= 80 for a, _ in (first[0], other[0]))
    for number, secret in enumerate((None, "", "0a1b2c", "0a1b2c3", "0a1b2c3dzz", "not hex at all", " 0a1b2c3d ",
                                      " " + SECRET, SECRET + "\n")):
        with pytest.raises(package.MediaDcrError) as caught:
            sizes(secret, f"bad_{number}")
        assert caught.value.safe_str() == "Noise cannot be drawn: the computation's secret is missing or malformed"


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_a_literal_na_segment_is_the_missing_segment(package, tmp_path):
    """A literal N/A is the missing segment; an empty one, which the Spark lineages read as
    missing and this one stored as a segment named "", is refused in every lineage
    (`hostile_tables.EMPTY_SEGMENTS`), and nothing is stored."""
    rows = [("u1", "news"), ("u2", "N/A"), ("u3", "sports"), ("u3", "N/A")]
    package.ingest_segments(output_dir=str(tmp_path), csv_path=write_csv(tmp_path / "segments.csv", rows))
    with sqlite3.connect(tmp_path / "segments.db") as connection:
        segment_map = dict(connection.execute("SELECT segment, rowid FROM segment_map").fetchall())
        segments = connection.execute("SELECT s.user_id, m.segment FROM segments s "
                                      "JOIN segment_map m ON m.rowid = s.segment ORDER BY 1, 2").fetchall()
    assert segment_map == {"news": 1, "sports": 2, "N/A": -1}
    assert segments == [("u1", "news"), ("u2", "N/A"), ("u3", "N/A"), ("u3", "sports")]
    output = tmp_path / "empty"
    output.mkdir()
    with pytest.raises(package.MediaDcrError) as refused:
        package.ingest_segments(output_dir=str(output), csv_path=write_csv(tmp_path / "empty.csv", rows + [("u4", "")]))
    assert refused.value.safe_str() == "The table 'segments' has an empty segment at line 5"
    assert list(output.iterdir()) == []


def retarget_request(package, version, folder, audience_type):
    activated = folder / "activated_audiences.json"
    activated.write_text(json.dumps({"activated_audiences": [
        {"audience_type": t, "activation_type": "retarget", "is_published": True} for t in ("big", "small")]}))
    o = str(folder)
    arguments = dict(requested_audience=package.RequestedAudience(audience_type=audience_type,
                                                                  activation_type="retarget", reach=None),
                     activated_audiences_path=str(activated), lookalike_audiences_dir=o, overlap_db_path=f"{o}/overlap.db",
                     lookalike_audiences_config_path=f"{o}/none.json", output_csv_path=f"{o}/users.csv", output_dir=o,
                     enable_retargeting=True)
    if version == "v3":
        arguments["matching_db_path"] = f"{o}/matching.db"
    package.get_activated_audience(**arguments)
    return (folder / "users.csv").read_text().split()


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_a_type_published_with_overlap_zero_is_neither_offered_nor_handed_out(package, request, tmp_path, monkeypatch):
    version = request.node.callspec.params["package"]
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    statistics = {s["audience_type"]: s["overlap_size"] for s in small_room(package, tmp_path)}
    assert statistics["small"] == 0 and statistics["big"] > 0
    o = str(tmp_path)
    extra = {"matching_path": f"{o}/matching.db", "enable_exclusion_targeting": True} if version == "v3" else {}
    package.compute_available_audiences(output_dir=o, overlap_path=f"{o}/overlap.db", enable_retargeting=True, **extra)
    available = json.loads((tmp_path / "available_audiences.json").read_text())["available_audiences"]
    if version == "v3":
        assert [e["audience_type"] for e in available["retarget"]] == ["big"]
        assert [e["audience_type"] for e in available["exclusion_targeting"]] == ["big"]
    else:
        assert [e["audience_type"] for e in available if e["activation_type"] == "retarget"] == ["big"]
    assert retarget_request(package, version, tmp_path, "big") == [f"u{i:03d}" for i in range(300)]
    with pytest.raises(package.MediaDcrError) as caught:
        retarget_request(package, version, tmp_path, "small")
    assert caught.value.safe_str() == "The overlap of the requested audience type is too small to be activated"
    assert not (tmp_path / "users.csv").read_text().startswith("u380")
    if version == "v3":
        # The 100 users outside "big" are fewer than 150: their list is refused, and written nowhere.
        (tmp_path / "users.csv").unlink()
        o = str(tmp_path)
        with pytest.raises(package.MediaDcrError) as caught:
            package.get_activated_audience(
                requested_audience=package.RequestedAudience("big", "exclusion_targeting"),
                activated_audiences_path=write_json(tmp_path / "activated.json", {"activated_audiences": [
                    {"audience_type": "big", "activation_type": "exclusion_targeting", "is_published": True}]}),
                lookalike_audiences_dir=o, lookalike_audiences_config_path=f"{o}/none.json",
                overlap_db_path=f"{o}/overlap.db", matching_db_path=f"{o}/matching.db",
                output_csv_path=f"{o}/users.csv", output_dir=o, enable_exclusion_targeting=True)
        assert caught.value.safe_str() == ("The exclusion-targeting audience of the requested audience type is too "
                                           "small to be handed out")
        assert not (tmp_path / "users.csv").exists()


def write_json(path, document):
    path.write_text(json.dumps(document))
    return str(path)


@pytest.mark.parametrize("version", ["v1", "v3"])
def test_a_pure_noise_audience_is_judged_near_chance_across_scopes(rooms, tmp_path, monkeypatch, version):
    """"books" is drawn at random. With two scopes, a user held out in one scope but trained on
    in the other used to score high after the merge, and the merged AUC looked good."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    room = rooms.get("v1", embeddings=True, model_evaluation=SCOPED_EVALUATION)
    training = room.outputs["prepare_training_data"]
    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package") as kx:
        evaluation = kx.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]})
        kx.score_users(output_dir=str(tmp_path), training_data_dir_path=str(training), model_evaluation_config=evaluation)
        scored = {e["audience_type"]: e for e in json.loads((tmp_path / "scored_users.json").read_text())["scored_users"]}
        # The areas are rounded to the step the held-out counts admit (a twentieth for the few
        # of one scope), and can reach 1 where the signal is strong.
        for audience_type, low, high in (("books", 0.4, 0.6), ("shoes", 0.7, 1.0)):
            quality = scored[audience_type]["model_quality"]
            areas = [quality["post_merge"]["roc_curve"]["data"]["auc"]] + [
                p["data"]["auc"] for p in quality["pre_merge"]["roc_curve"]]
            assert all(low < area < high or area == high == 1.0 for area in areas), (audience_type, areas)
        if version == "v3":
            # The quality of the audiences on offer reads the same held-out rows.
            kx.compute_available_audiences(output_dir=str(tmp_path), scored_users_dir=str(tmp_path),
                                           enable_lookalike=True)
            available = json.loads((tmp_path / "available_audiences.json").read_text())["available_audiences"]
            books = next(e for e in available["lookalike"] if e["audience_type"] == "books")
            assert 0.4 < books["quality"]["roc_curve"]["auc"] < 0.6
            # The published figure is scikit-learn's AUC of the held-out users' scores, rounded as
            # the scoring rounded it.
            test_set = np.loadtxt(tmp_path / scored["books"]["test_set_path"], delimiter=",", ndmin=2)
            auc = scored["books"]["model_quality"]["post_merge"]["roc_curve"]["data"]["auc"]
            assert books["quality"]["roc_curve"]["auc"] == auc
            assert step_of([auc], [roc_auc_score(test_set[:, 1], test_set[:, 0])]) is not None
            assert books["quality"]["roc_curve"]["test_set_size"] == pytest.approx(900, abs=60)


def test_v3_seed_audience_size_follows_the_rule_of_published_counts(rooms, media_fixture):
    from test_mi_package_rooms import hand_overlap

    hand = hand_overlap(media_fixture)
    shown = rooms.derive("v3", exclusion=True, model_evaluation=None)
    hidden = rooms.derive("v3", exclusion=True, hide=True, model_evaluation=None)
    sizes = {}
    for name, room in (("shown", shown), ("hidden", hidden)):
        room.run("compute_available_audiences")
        available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
        sizes[name] = {e["audience_type"]: e["seed_audience_size"] for e in available["available_audiences"]["lookalike"]}
    assert set(sizes["shown"]) == {"books", "shoes"}
    assert all(size is None for size in sizes["hidden"].values())
    for audience_type, size in sizes["shown"].items():
        assert abs(size - len(hand[audience_type])) <= 60
    # Noisy: not every published size is the exact count.
    assert any(size != len(hand[t]) for t, size in sizes["shown"].items())


@pytest.mark.parametrize("package", ["v3"], indirect=True)
def test_v3_seed_audience_size_below_the_minimum_is_published_as_zero(package, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    noise = package.db.figure_noise(True)
    activation = package.activation

    def size(count, hide=False):
        seed = (noise.digest([f"u{i}" for i in range(count)]), count)
        return activation.published_seed_audience_size(noise, seed, hide, 150)

    assert [size(n) for n in (0, 3, 40, 100)] == [0, 0, 0, 0]
    assert size(100, hide=True) is None
    assert abs(size(5000) - 5000) < 100


def smallest_denominator(values, limit=100):
    """The smallest n up to `limit` for which every value is a whole number of n-ths, or None."""
    values = np.asarray([v for v in values if v is not None], dtype=float)
    for n in range(1, limit + 1):
        if np.all(np.abs(values * n - np.round(values * n)) < 1e-9):
            return n
    return None


def published_rates(version, room):
    """{where: the rates of one published model-quality figure} of a fully run room."""
    report = json.loads((room.outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
    reports = report["reports"] if version == "v1" else [
        r for kind in report["reports_by_model"] for r in kind["reports_by_audience"]]
    rates = {}
    for number, entry in enumerate(reports):
        quality = entry["model_quality"]
        for name, result in quality["post_merge"].items():
            data = result["data"]
            if name == "roc_curve":
                rates[f"{number} post tpr"], rates[f"{number} post fpr"] = data["tpr"], data["fpr"] + [data["auc"]]
            elif name == "jaccard":
                rates[f"{number} jaccard"] = [point["score"] for point in data["scores"]]
        for scope, result in enumerate(quality["pre_merge"].get("roc_curve", [])):
            rates[f"{number} pre {scope} tpr"] = result["data"]["tpr"]
            rates[f"{number} pre {scope} fpr"] = result["data"]["fpr"] + [result["data"]["auc"]]
    if version == "v3":
        available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
        for entry in available["available_audiences"]["lookalike"]:
            curve = entry["quality"]["roc_curve"]
            rates[entry["audience_type"] + " tpr"] = curve["tpr"] + [curve["auc"]]
            rates[entry["audience_type"] + " reach"] = [r / 100 for r in curve["reach"]]
            rates[entry["audience_type"] + " points"] = [
                f["quality"]["roc_curve"][k] for f in entry["filtered_audiences"] for k in ("tpr", "fpr")]
    return rates


@pytest.mark.parametrize("version", ["v1", "v3"])
def test_published_model_quality_gives_back_no_count_of_users(rooms, version):
    """ROC points, AUCs, Jaccard scores and shares selected are rates over held-out users:
    published exactly, the tpr values of a curve are whole numbers of 1/P, which gives the
    held-out seed users' count P. Rounded to hundredths, no count above 100 can be read."""
    rates = published_rates(version, rooms.get(version))
    assert rates and all(values for values in rates.values())
    for where, values in rates.items():
        assert smallest_denominator(values) is not None, where
