"""What compute v3 adds: several model kinds, exclusion targeting, audience quality."""
import csv
import json

import pytest

from test_mi_package_activation import request, users
from mi_package_fixtures import NUM_USERS
from test_mi_package_rooms import hand_overlap


def test_every_model_kind_ranks_the_planted_signal(rooms):
    room = rooms.get("v3")
    report = json.loads((room.outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
    by_model = {r["model_name"]: {a["audience_type"]: a["model_quality"] for a in r["reports_by_audience"]}
                for r in report["reports_by_model"]}
    assert list(by_model) == ["XGB", "LOGIT", "KNN"]
    for model, quality in by_model.items():
        shoes = quality["shoes"]["post_merge"]["roc_curve"]["data"]["auc"]
        books = quality["books"]["post_merge"]["roc_curve"]["data"]["auc"]
        # shoes follows the sports segment; books is drawn at random.
        assert shoes > 0.7, model
        assert abs(books - 0.5) < 0.15, model
    evaluation = room.outputs["score_users_for_model_evaluation"]
    assert sorted(p.name for p in evaluation.iterdir()) == ["scored_users.json", "timer_report.csv"]


def test_available_audiences_by_activation_type(rooms, media_fixture):
    room = rooms.get("v3")
    available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
    available = available["available_audiences"]
    overlap = json.loads((room.outputs["overlap_basic"] / "overlap.json").read_text())["overlap_statistics"]
    assert available["retarget"] == [{"audience_type": s["audience_type"], "size": s["overlap_size"]} for s in overlap]
    hand = hand_overlap(media_fixture)
    assert [e["audience_type"] for e in available["exclusion_targeting"]] == ["books", "shoes"]
    for entry in available["exclusion_targeting"]:
        assert abs(entry["size"] - (NUM_USERS - len(hand[entry["audience_type"]]))) < 60
    scored = {e["audience_type"]: e for e in json.loads(
        (room.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]}
    for entry in available["lookalike"]:
        s = scored[entry["audience_type"]]
        addressable = s["num_users"] - s["num_audience_users_in_overlap"]
        assert entry["addressable_audience_size"] == addressable
        # Published as the other counts are: with noise.
        assert abs(entry["seed_audience_size"] - len(hand[entry["audience_type"]])) <= 60
        ratio = addressable / NUM_USERS
        # Offered from the reach of at least 150 users on: 4% of 4,500 users (3% is 135).
        assert [f["reach"] for f in entry["filtered_audiences"]] == list(range(4, int(100 * round(ratio, 2)) + 1))
        assert entry["filtered_audiences"][6]["size"] == int(0.1 / ratio * addressable)
        curve = entry["quality"]["roc_curve"]
        # About a fifth of the matchable users, chosen by user id.
        assert curve["test_set_size"] == pytest.approx(0.2 * NUM_USERS, abs=60)
        points = [f["quality"]["roc_curve"] for f in entry["filtered_audiences"]]
        assert all(0 <= p["fpr"] <= 1 and 0 <= p["tpr"] <= 1 for p in points)
        assert [p["tpr"] for p in points] == sorted(p["tpr"] for p in points)
        assert [p["score"] for p in points] == sorted((p["score"] for p in points), reverse=True)
    shoes = {e["audience_type"]: e for e in available["lookalike"]}["shoes"]
    assert shoes["quality"]["roc_curve"]["auc"] > 0.7
    # At a 10% reach the model finds seed users far more often than others.
    point = shoes["filtered_audiences"][6]["quality"]["roc_curve"]
    assert point["tpr"] > 2 * point["fpr"]


def test_exclusion_targeting_user_lists(rooms, media_fixture):
    room = rooms.derive("v3", exclusion=True)
    everyone = sorted({u for u, _ in media_fixture.matching})
    hand = hand_overlap(media_fixture)
    room.publish("activated_audiences.json", json.dumps({"activated_audiences": [
        {"audience_type": "shoes", "activation_type": "exclusion_targeting", "is_published": True}]}))
    request(room, "shoes", "exclusion_targeting")
    room.run("get_audience_user_list")
    assert users(room.outputs["get_audience_user_list"] / "audience_users.csv") == [
        u for u in everyone if u not in hand["shoes"]]
    # The advertiser downloads the unpublished default for books from its own view.
    room.run("get_audiences_for_advertiser")
    request(room, "books", "exclusion_targeting")
    room.run("get_audience_user_list_for_advertiser")
    assert users(room.outputs["get_audience_user_list_for_advertiser"] / "audience_users.csv") == [
        u for u in everyone if u not in hand["books"]]
    assert room.run("get_audience_user_list", expect_ok=False).safe_error == (
        "The requested audience 'books' is not available")
