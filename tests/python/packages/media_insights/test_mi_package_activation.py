"""Activated audiences, user lists and the two audience views, run as the room runs them."""
import csv
import json

import pytest

from long_names import FORGING_NAMES, MEGABYTE_NAME, TAG_NAME, TAG_NAME_SHOWN, shown_cut
from test_mi_package_rooms import hand_overlap

VERSIONS = ["v0", "v1", "v2", "v3"]
ACTIVATED = {
    "advertiser_manifest_hash": "f00d",
    "activated_audiences": [
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10, "exclude_seed_audience": True,
         "is_published": True},
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 5, "exclude_seed_audience": False,
         "is_published": False},
        {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10, "exclude_seed_audience": True,
         "is_published": True},
        {"audience_type": "books", "activation_type": "retarget", "is_published": True},
    ],
}


def users(path):
    with open(path, newline="") as f:
        return [row[0] for row in csv.reader(f)]


def exclusion_defaults(room):
    """The unpublished exclusion-targeting defaults that the advertiser's view adds from v3 on."""
    if room.version != "v3":
        return []
    return [{"audience_type": t, "activation_type": "exclusion_targeting", "is_published": False}
            for t in ("books", "shoes")]


def request(room, audience_type, activation_type, reach=None):
    room.publish("requested_audience.json", json.dumps(
        {"audience_type": audience_type, "activation_type": activation_type, "reach": reach}))


@pytest.fixture(params=VERSIONS)
def activated_room(request, rooms):
    room = rooms.derive(request.param, model_evaluation=None, exclusion=request.param == "v3")
    room.publish("activated_audiences.json", json.dumps(ACTIVATED))
    room.run("persist_lookalike_audience_users")
    return room


def test_lookalike_user_lists_follow_reach_and_seed_exclusion(activated_room, media_fixture):
    room = activated_room
    listed = json.loads((room.outputs["persist_lookalike_audience_users"] / "activated_audience_users.json").read_text())
    # The repeated (shoes, 10) entry is written once; files are numbered by lookalike entry.
    assert [(e["audience_type"], e["reach"], e["users_file"]) for e in listed["activated_audiences"]] == [
        ("shoes", 10, "users_0.csv"), ("shoes", 5, "users_1.csv")]
    scored = {e["audience_type"]: e for e in json.loads(
        (room.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]}["shoes"]
    ranked = users(room.outputs["score_users"] / scored["path"])
    addressable = scored["num_users"] - scored["num_audience_users_in_overlap"]
    ratio = addressable / scored["publisher_population_size"]
    seeds = media_fixture.audience_users["shoes"]
    ten = users(room.outputs["persist_lookalike_audience_users"] / "users_0.csv")
    five = users(room.outputs["persist_lookalike_audience_users"] / "users_1.csv")
    assert len(ten) == int(0.10 / ratio * addressable) == listed["activated_audiences"][0]["num_users"]
    assert ten == [u for u in ranked if u not in seeds][: len(ten)]
    assert five == ranked[: int(0.05 / ratio * addressable)]


def test_publisher_gets_only_published_audiences(activated_room, media_fixture):
    room = activated_room
    request(room, "shoes", "lookalike", 10)
    room.run("get_audience_user_list")
    assert users(room.outputs["get_audience_user_list"] / "audience_users.csv") == users(
        room.outputs["persist_lookalike_audience_users"] / "users_0.csv")
    request(room, "books", "retarget")
    room.run("get_audience_user_list")
    assert users(room.outputs["get_audience_user_list"] / "audience_users.csv") == sorted(
        hand_overlap(media_fixture)["books"])
    for audience_type, kind, reach in [("shoes", "lookalike", 5), ("shoes", "retarget", None), ("shoes", "lookalike", 7)]:
        request(room, audience_type, kind, reach)
        assert room.run("get_audience_user_list", expect_ok=False).safe_error == (
            "The requested audience 'shoes' is not available")
    request(room, "shoes", "broadcast")
    assert room.run("get_audience_user_list", expect_ok=False).safe_error == "Unknown activation type: 'broadcast'"


def test_audience_views(activated_room):
    room = activated_room
    publisher = room.run("get_audiences_for_publisher").json("activated_audiences.json")
    assert publisher == {"advertiser_manifest_hash": "f00d", "activated_audiences": [
        e for e in ACTIVATED["activated_audiences"] if e["is_published"]]}
    advertiser = room.run("get_audiences_for_advertiser").json("activated_audiences.json")
    # books is uploaded as a retargeting audience; shoes gets its unpublished default.
    assert advertiser == {"advertiser_manifest_hash": "f00d", "activated_audiences": ACTIVATED["activated_audiences"] + [
        {"audience_type": "shoes", "activation_type": "retarget", "is_published": False}] + exclusion_defaults(room)}
    del room.files["activated_audiences.json"]
    assert room.run("get_audiences_for_publisher").json("activated_audiences.json") == {
        "advertiser_manifest_hash": None, "activated_audiences": []}
    assert room.run("get_audiences_for_advertiser").json("activated_audiences.json") == {
        "advertiser_manifest_hash": None, "activated_audiences": [
            {"audience_type": t, "activation_type": "retarget", "is_published": False} for t in ("books", "shoes")
        ] + exclusion_defaults(room)}
    # Nothing uploaded: no lookalike list to write, and no failure.
    room.run("persist_lookalike_audience_users")
    assert not (room.outputs["persist_lookalike_audience_users"] / "activated_audience_users.json").exists()


@pytest.mark.parametrize("version", ["v2", "v3"])
def test_advertiser_downloads_default_retargeting_audiences(rooms, media_fixture, version):
    room = rooms.derive(version, exclusion=version == "v3")
    room.run("get_audiences_for_advertiser")
    request(room, "shoes", "retarget")
    room.run("get_audience_user_list_for_advertiser")
    assert users(room.outputs["get_audience_user_list_for_advertiser"] / "audience_users.csv") == sorted(
        hand_overlap(media_fixture)["shoes"])
    assert room.run("get_audience_user_list", expect_ok=False).safe_error == (
        "The requested audience 'shoes' is not available")


RETARGET = {"audience_type": "shoes", "activation_type": "retarget", "is_published": True}
EXCLUSION = {"audience_type": "shoes", "activation_type": "exclusion_targeting", "is_published": True}
LOOKALIKE = {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10, "exclude_seed_audience": True,
             "is_published": True}
# (version, the room's switches, the entry the advertiser uploads and requests, the refusal)
DISABLED_KINDS = [
    ("v3", {"retargeting": False}, RETARGET, "Retargeting audiences are not enabled in this data room"),
    ("v3", {"exclusion": False}, EXCLUSION, "Exclusion-targeting audiences are not enabled in this data room"),
    ("v3", {"lookalike": False}, LOOKALIKE, "Lookalike audiences are not enabled in this data room"),
    ("v2", {"retargeting": False}, RETARGET, "Retargeting audiences are not enabled in this data room"),
]


@pytest.mark.parametrize("version, switches, entry, message", DISABLED_KINDS,
                         ids=[f"{v}-{e['activation_type']}" for v, _, e, _ in DISABLED_KINDS])
def test_a_list_of_a_kind_the_room_disables_is_refused(rooms, version, switches, entry, message):
    """A room with one kind of audience switched off: the advertiser adds an entry of that kind
    to its own activated audiences. Both hand-outs refuse it and write nothing; they used to
    check the uploaded entries only, so with exclusion targeting on and retargeting off the
    advertiser downloaded every matched user of its type."""
    room = rooms.derive(version, **{"exclusion": version == "v3", **switches})
    room.publish("activated_audiences.json", json.dumps({"activated_audiences": [entry]}))
    room.run("get_audiences_for_advertiser")
    request(room, entry["audience_type"], entry["activation_type"], entry.get("reach"))
    for node in ("get_audience_user_list_for_advertiser", "get_audience_user_list"):
        result = room.run(node, expect_ok=False)
        assert result.safe_error == message, node
        assert not (result.output / "audience_users.csv").exists(), node


# (version, the room's switches, the entry the advertiser uploads): each names an audience the
# room's own offer does not list, so its view refuses it and writes nothing.
NOT_ON_OFFER = [
    ("v3", {"retargeting": False}, RETARGET),
    ("v3", {"exclusion": False}, EXCLUSION),
    ("v3", {"lookalike": False}, LOOKALIKE),
    ("v3", {}, dict(LOOKALIKE, reach=7.5)),
    ("v3", {}, dict(RETARGET, audience_type="hats")),
    ("v2", {"retargeting": False}, RETARGET),
    ("v2", {}, dict(LOOKALIKE, reach=95)),
]


@pytest.mark.parametrize("version, switches, entry", NOT_ON_OFFER,
                         ids=[f"{v}-{e['activation_type']}-{e['audience_type']}-{e.get('reach')}-{sorted(s)}"
                              for v, s, e in NOT_ON_OFFER])
def test_the_advertisers_view_refuses_an_entry_the_offer_does_not_list(rooms, version, switches, entry):
    """The advertiser's lists are handed out from its view: an uploaded entry of a kind the room
    switched off, of a type not on offer or at a reach not on offer stops the view, which would
    otherwise carry it to the hand-out."""
    room = rooms.derive(version, **{"exclusion": version == "v3", **switches})
    room.run("compute_available_audiences")  # the offer of this room's own switches
    room.publish("activated_audiences.json", json.dumps({"activated_audiences": [entry]}))
    result = room.run("get_audiences_for_advertiser", expect_ok=False)
    reach = f" at reach '{entry['reach']}'" if entry["activation_type"] == "lookalike" else ""
    assert result.safe_error == (f"The activated audience of type '{entry['audience_type']}' and kind "
                                 f"'{entry['activation_type']}'{reach} is not on offer in this data room")
    assert not (result.output / "activated_audiences.json").exists()


OUT_OF_RANGE = "The activated audiences file holds a number out of range"
# (the entry uploaded, the text its reach is written as, the safe error of the advertiser's
# view): a reach no float holds is out of range before any other check, and a name of a megabyte
# is cut in the refusal.
HOSTILE_ENTRIES = [
    (LOOKALIKE, "1" * 5_000, OUT_OF_RANGE),
    (LOOKALIKE, "-" + "9" * 5_000, OUT_OF_RANGE),
    (dict(LOOKALIKE, audience_type=MEGABYTE_NAME), None,
     f"The activated audience of type '{shown_cut(MEGABYTE_NAME)}' and kind 'lookalike' at reach '10' "
     "is not on offer in this data room"),
    (dict(RETARGET, activation_type=MEGABYTE_NAME), None,
     f"The activated audience of type 'shoes' and kind '{shown_cut(MEGABYTE_NAME)}' is not on offer in this data room"),
    (dict(LOOKALIKE, reach=MEGABYTE_NAME), None,
     f"The activated audience of type 'shoes' and kind 'lookalike' at reach '{shown_cut(MEGABYTE_NAME)}' "
     "is not on offer in this data room"),
    # A whole number no reach on offer equals is shown as written, cut.
    (LOOKALIKE, "1" + "0" * 300,
     f"The activated audience of type 'shoes' and kind 'lookalike' at reach '{shown_cut(str(10 ** 300))}' "
     "is not on offer in this data room"),
    # Two names of 150 tag characters, each shown as a thousand: the line is cut at the last
    # whole escape within 1,960 characters (32 + 1,024 + 12 + 89 escapes of ten).
    (dict(RETARGET, audience_type=TAG_NAME, activation_type=TAG_NAME), None,
     f"The activated audience of type '{TAG_NAME_SHOWN}' and kind '{TAG_NAME_SHOWN[:890]}... (cut at 1958 characters)"),
] + [
    # A type that would forge the quotes around it, read as an escape or draw as nothing.
    (dict(RETARGET, audience_type=name), None,
     f"The activated audience of type '{shown}' and kind 'retarget' is not on offer in this data room")
    for case, (name, shown) in FORGING_NAMES.items() if case in ("quote", "typed-escape", "invisible")
]


@pytest.mark.parametrize("version", ["v2", "v3"])
def test_the_views_refuse_a_hostile_entry_with_a_short_safe_error(rooms, version):
    """The two views read the advertiser's file without the package, as the package reads it: a
    reach of 5,000 digits is out of range (it was "not valid JSON" to the advertiser's view and
    shown by the publisher's), and a type, kind or reach of a megabyte is cut in the refusal of
    an entry not on offer (it was echoed whole). Nothing is written."""
    room = rooms.derive(version, exclusion=version == "v3")
    room.run("compute_available_audiences")
    for entry, reach, error in HOSTILE_ENTRIES:
        upload = json.dumps({"activated_audiences": [entry]})
        room.publish("activated_audiences.json", upload if reach is None else upload.replace('"reach": 10', f'"reach": {reach}'))
        nodes = ["get_audiences_for_advertiser"] + (["get_audiences_for_publisher"] if error == OUT_OF_RANGE else [])
        for node in nodes:
            result = room.run(node, expect_ok=False)
            assert (result.safe_error, len(result.stderr) < 2000) == (error, True), (node, result.stderr[:300])
            assert not (result.output / "activated_audiences.json").exists(), node


@pytest.mark.parametrize("version", ["v0", "v3"])
def test_a_requested_type_of_a_megabyte_is_cut_in_the_safe_error(rooms, version):
    """The refusal of a requested audience shows its type cut: one activated nowhere (refused by
    the activation rule), and one activated as a lookalike audience but never persisted (refused
    by the lookalike lists)."""
    room = rooms.derive(version, model_evaluation=None, exclusion=version == "v3")
    room.publish("activated_audiences.json", json.dumps(ACTIVATED))
    room.run("persist_lookalike_audience_users")
    huge = {"audience_type": MEGABYTE_NAME, "activation_type": "lookalike", "reach": 10,
            "exclude_seed_audience": True, "is_published": True}
    room.publish("activated_audiences.json", json.dumps(dict(
        ACTIVATED, activated_audiences=ACTIVATED["activated_audiences"] + [huge])))
    for kind, reach in (("retarget", None), ("lookalike", 10)):
        request(room, MEGABYTE_NAME, kind, reach)
        result = room.run("get_audience_user_list", expect_ok=False)
        assert result.safe_error == f"The requested audience '{shown_cut(MEGABYTE_NAME)}' is not available", (
            result.stderr[-300:])
        assert len(result.stderr) < 2000
    # Types that would forge the quotes around them, read as an escape or draw as nothing.
    for case in ("quote", "typed-escape", "invisible", "tags"):
        name, shown = FORGING_NAMES[case]
        request(room, name, "retarget", None)
        result = room.run("get_audience_user_list", expect_ok=False)
        assert ascii(result.safe_error) == ascii(f"The requested audience '{shown}' is not available"), case
