"""Audiences that can be activated, the user lists of activated lookalike audiences, and the
hand-out of one requested audience.

A lookalike audience's users are handed out only when there are at least MIN_LIST_SIZE of
them, as for every other user list. Its size follows from the reach and the published
population and addressable sizes, so the decision takes that size as it is. The addressable size
is made of published values only: the best-ranked share of the scored users (the publisher's
data) less the seed's noisy size (`quality_figures.offered_addressable`), never the exact number
of seed users among them; a list holds exactly the users its offer states, or is refused.

A list is handed out only where the room enables its kind (its configuration's switches) and
the available audiences offer it: a retargeting list of a type whose published overlap is
shown, an exclusion-targeting list whose noisy size reaches the minimum, a lookalike list of a
type and reach on offer. The activated-audiences file is the requester's own upload, so an
entry in it proves nothing: every entry is checked against the room's switches and the offer's
own rules before anything is written."""
import json
import os
import shutil
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import pandas as pd
from pyspark.sql import SparkSession

from .config import NOT_ENABLED, hides_absolute_values, loaded_config
from .activated_audiences import REQUEST, read_activated_audiences, requested_reach as _reach
from .error import MediaDcrError
from .exclusion_targeting import exclusion_noise, exclusion_sizes, exclusion_targeting
from .offer_sizes import sized_offers
from .logger import get_logger
from .overlap import MIN_LIST_SIZE, activatable, read_statistics
from .privacy import FigureNoise
from .overlap import type_key, upload_from_entry
from .quality_figures import (lookalike_offer, offer_quality, offer_ratio, offered_addressable, rate_step, reach_size,
                              recorded_held_out_others)
from .retarget import retargeting
from .score_users import MIN_PUBLISHED_SIZE, ModelType, published_seed_count, read_scored_users, scored_noise
from .limits import MAX_ACTIVATED_LISTS, MAX_REACHES_PER_TYPE, check_limit
from .node_failures import fail_closed
from .timing import timed, with_timer_report

LOOKALIKE = "lookalike"
RETARGET = "retarget"
EXCLUSION_TARGETING = "exclusion_targeting"
ACTIVATION_TYPES = (RETARGET, LOOKALIKE, EXCLUSION_TARGETING)
TOO_FEW = "The lookalike audience at the requested reach holds too few users to be handed out"
# The refusals of a kind the room does not enable (worded as in the SQLite rooms), and of an
# audience the offer does not list.
KIND_OFF = NOT_ENABLED
NOT_OFFERED = "The requested audience is not among the available audiences"


@dataclass
class RequestedAudience:
    audience_type: str
    activation_type: str
    reach: Optional[float] = None


def max_reach(ratio: float) -> int:
    """The largest whole reach percentage of an addressable share: the share rounded to two
    places, in percent; rounded again, since 100 * 0.29 is 28.999... in binary floating point."""
    return int(round(100 * round(float(ratio), 2)))


addressable_ratio = offer_ratio


def _test_set(scored_users_dir: str, entry: Dict[str, Any]) -> Optional[pd.DataFrame]:
    """The held-out users' merged scores and labels that score_users kept (best first, users of
    equal score in its drawn order, which the rows keep), when both classes are among them."""
    path = entry.get("test_set_path")
    if not path:
        return None
    path = os.path.join(scored_users_dir, os.path.basename(path))
    if not os.path.exists(path):
        return None
    frame = pd.read_csv(path, header=None, names=["score", "label"])
    return frame if frame["label"].nunique() == 2 else None


def curve_step(noise: FigureNoise, entry: Dict[str, Any], test: pd.DataFrame) -> float:
    """The step the held-out users' rates are rounded to, as score_users rounded them: from the
    noisy count of the held-out seed users, drawn for the type's key, and the scoring's record of
    the noisy count of the held-out others and the draws it sums (`rate_step`); a scoring that
    kept held-out users without that record is refused."""
    others, draws = recorded_held_out_others(entry)
    key = type_key(upload_from_entry(entry.get("upload")), entry["audience_type"])
    return rate_step(noise, key, int(test["label"].sum()), others, draws)


def roc_quality(entry: Dict[str, Any], test: Optional[pd.DataFrame], reaches: Sequence[int],
                step: Optional[float] = None, hidden: bool = False):
    """(The quality of the offer, the point of each reach in `reaches`): the held-out users'
    curve at its fixed grid and the points chosen by rank (`offer_quality`: users of equal score
    in the scoring's drawn order, rates rounded to `step`), with the AUC and the held-out counts
    as score_users published them; withheld but for the AUC where the room hides absolute
    values (`hidden`). No quality, and no point, where the scoring published none."""
    curve = ((entry.get("model_quality") or {}).get("post_merge") or {}).get("roc_curve")
    data = None if curve is None else curve.get("data")
    if data is None or test is None:
        return None, [None] * len(reaches)
    counts = {field: data.get(field) for field in ("test_set_size", "test_set_positive_examples_size")}
    return offer_quality(test["score"], test["label"], reaches, step, counts, hidden)


def seed_count(scored_users_dir: str, entry: Dict[str, Any]) -> int:
    """The number of the seed audience's users, as score_users listed them."""
    path = entry.get("seed_users_path")
    path = None if not path else os.path.join(scored_users_dir, os.path.basename(path))
    if path is None or not os.path.exists(path):
        raise MediaDcrError.from_safe("The scored users do not list their seed audience")
    if os.path.getsize(path) == 0:
        return 0
    users = pd.read_csv(path, header=None, names=["user_id"], dtype={"user_id": str}, keep_default_na=False)
    return int(users["user_id"].nunique())


def published_seed_size(noise: FigureNoise, scored_users_dir: str, entry: Dict[str, Any], hidden: bool,
                        minimum: int = MIN_PUBLISHED_SIZE) -> Optional[int]:
    """The size of the seed audience (every user of the overlap that the model learnt from, not
    only those among the best-ranked) as the other published counts are: with its figure's
    noise drawn for the type's key, 0 below the minimum (and for an empty seed), and null when
    absolute values are hidden."""
    if hidden:
        return None
    key = type_key(upload_from_entry(entry.get("upload")), entry["audience_type"])
    return published_seed_count(noise, key, seed_count(scored_users_dir, entry), minimum)


def offered_lookalikes(scored_users_dir: Optional[str], noise: FigureNoise,
                       minimum: int = MIN_PUBLISHED_SIZE, hidden: bool = False) -> List[Dict[str, Any]]:
    """The scored audiences on offer, each with its offer's addressable users
    (`offered_addressable`): those whose seed audience's noisy size reaches the minimum, so a
    type is offered, and its lookalike audiences created, only by the noisy size: the offers
    tell no more than the published sizes. `hidden` where the room hides absolute values (see
    `offered_addressable`)."""
    offered = []
    for entry in read_scored_users(scored_users_dir):
        if entry.get("model_name") != ModelType.XGB.value or entry.get("path") is None:
            continue
        noisy_seed = published_seed_size(noise, scored_users_dir, entry, False, minimum)
        if noisy_seed:
            offered.append(offered_addressable(entry, noisy_seed, noise, hidden))
    return offered


def offered_reaches(entry: Dict[str, Any]) -> List[int]:
    """The reaches on offer for a scored audience on offer: every whole percentage up to its
    addressable share whose list would be handed out."""
    _, ratio = addressable_ratio(entry)
    return [reach for reach in range(1, max_reach(ratio) + 1) if handed_out(lookalike_size(entry, reach))]


def lookalike_audiences(scored_users_dir: Optional[str], noise: FigureNoise, hidden: bool,
                        minimum: int = MIN_PUBLISHED_SIZE) -> List[Dict[str, Any]]:
    result = []
    for entry in offered_lookalikes(scored_users_dir, noise, minimum, hidden):
        addressable, ratio = addressable_ratio(entry)
        test = _test_set(scored_users_dir, entry)
        step = None if test is None else curve_step(noise, entry, test)
        # Only the reaches whose users would be handed out are on offer; the point of each
        # reach selects exactly its share of the held-out users by rank, as the list at the
        # reach holds exactly its size of the scored users in their drawn order.
        reaches = offered_reaches(entry)
        quality, points = roc_quality(entry, test, reaches, step, hidden)
        seed_size = published_seed_size(noise, scored_users_dir, entry, hidden, minimum)
        result.append(lookalike_offer(entry["audience_type"], addressable, ratio, reaches, points, seed_size, quality))
    return result


def enabled_kinds(given: Optional[Sequence[str]] = None) -> frozenset:
    """The activation kinds the room enables: those given, else those the configuration the
    script loaded switches on; none without either, so a hand-out that cannot read the room's
    switches fails closed."""
    if given is not None:
        return frozenset(given)
    config = loaded_config()
    if config is None:
        return frozenset()
    switches = ((RETARGET, config.enable_retargeting), (LOOKALIKE, config.enable_lookalike),
                (EXCLUSION_TARGETING, config.enable_exclusion_targeting))
    return frozenset(kind for kind, on in switches if on)


def require_enabled(kind: str, enabled: Optional[Sequence[str]] = None) -> None:
    """Refuses an activation kind the room does not enable."""
    if kind not in enabled_kinds(enabled):
        raise MediaDcrError.from_safe(KIND_OFF[kind])


@with_timer_report
@timed("compute_available_audiences")
def compute_available_audiences(output_dir: str, ss: SparkSession, temp_dir: Optional[str] = None,
                                scored_users_dir: Optional[str] = None, overlap_path: Optional[str] = None,
                                matching_path: Optional[str] = None, enable_lookalike: bool = False,
                                enable_retargeting: bool = False, enable_exclusion_targeting: bool = False,
                                hide_absolute_values_from_insights: Optional[bool] = None,
                                min_published_size: int = MIN_PUBLISHED_SIZE, timer_ref=None) -> None:
    if not (enable_lookalike or enable_retargeting or enable_exclusion_targeting):
        raise MediaDcrError.from_safe("This data room was not configured to support any activation scheme")
    # The seed and exclusion sizes carry noise: the secret is read before anything is written.
    # Each is drawn as the node that counted it first drew it: keyed by the publisher's data
    # behind the scoring, or behind the overlap.
    FigureNoise(True)
    # The scripts of compute v4 and v5 load the configuration but do not pass the setting.
    hidden = hides_absolute_values(hide_absolute_values_from_insights)
    available: Dict[str, List[Dict[str, Any]]] = {RETARGET: [], LOOKALIKE: [], EXCLUSION_TARGETING: []}
    if enable_lookalike:
        available[LOOKALIKE] = lookalike_audiences(scored_users_dir, scored_noise(scored_users_dir), hidden,
                                                   min_published_size)
    if enable_retargeting or enable_exclusion_targeting:
        # Only types whose published overlap is above 0 are offered: the statistics zero an
        # overlap below the minimum size.
        statistics = activatable(read_statistics(ss, overlap_path))
        if enable_retargeting:
            available[RETARGET] = sized_offers(((r["audience_type"], r["overlap_size"]) for r in statistics), hidden)
        if enable_exclusion_targeting:
            if matching_path is None or not os.path.exists(matching_path):
                raise MediaDcrError.from_safe("No matching data available as input")
            types = [r["audience_type"] for r in statistics]
            sizes = exclusion_sizes(ss.read.parquet(matching_path), ss.read.parquet(overlap_path), types,
                                    exclusion_noise(overlap_path), min_published_size, overlap_path)
            available[EXCLUSION_TARGETING] = sized_offers(zip(types, sizes), hidden)
    with open(os.path.join(output_dir, "available_audiences.json"), "w") as available_file:
        json.dump({"available_audiences": available}, available_file)


def lookalike_size(scored: Dict[str, Any], reach: float) -> int:
    """The number of users of the lookalike audience at the reach: that share of the publisher
    population, never more than the addressable users."""
    return reach_size(*addressable_ratio(scored), reach)


def handed_out(size: Optional[int]) -> bool:
    """Whether a lookalike audience of `size` users may be created and handed out."""
    return size is not None and size >= MIN_LIST_SIZE


def scored_users(scored: Dict[str, Any], scored_users_dir: str) -> pd.DataFrame:
    """The scored users of one audience type that score_users kept, best first."""
    return pd.read_csv(os.path.join(scored_users_dir, os.path.basename(scored["path"])), header=None,
                       names=["user_id", "score", "in_overlap"], dtype={"user_id": str}, keep_default_na=False)


def lookalike_users(scored: Dict[str, Any], users: pd.DataFrame, reach: float, exclude_seed: bool) -> pd.DataFrame:
    """The users of one lookalike audience: the best-ranked of the type's scored users `users`
    up to the reach."""
    if exclude_seed:
        users = users[users["in_overlap"] == 0]
    return users.iloc[:lookalike_size(scored, reach)]


def list_key(entry: Dict[str, Any]) -> Tuple[Any, Any, Any]:
    """What tells one activated lookalike list from another: its type, its reach as a number
    (20 and 20.0 are one list) and whether it leaves the seed audience out."""
    reach = entry.get("reach")
    if isinstance(reach, (int, float)) and not isinstance(reach, bool):
        reach = float(reach)
    return entry.get("audience_type"), reach, entry.get("exclude_seed_audience", False)


def check_list_limits(keys: Sequence[Tuple[Any, Any, Any]]) -> None:
    """Refuses more than MAX_REACHES_PER_TYPE distinct reaches of one type in one request, and
    more than MAX_ACTIVATED_LISTS distinct lists, before any list is read."""
    reaches: Dict[Any, set] = {}
    for audience_type, reach, _ in keys:
        reaches.setdefault(audience_type, set()).add(reach)
    check_limit(max((len(r) for r in reaches.values()), default=0), MAX_REACHES_PER_TYPE,
                "distinct reaches of one audience type", REQUEST)
    check_limit(len(keys), MAX_ACTIVATED_LISTS, "distinct lookalike lists", REQUEST)


@with_timer_report
@timed("create_activated_audiences")
def create_activated_audiences(output_dir: str, scored_users_dir: str, activated_audiences_path: str,
                               ss: Optional[SparkSession] = None, temp_dir: Optional[str] = None,
                               enabled: Optional[Sequence[str]] = None, timer_ref=None) -> None:
    """Writes the list of every activated lookalike audience, once per distinct list however often
    the request names it, and their index. `enabled` gives the activation kinds the room enables
    (by default, those of the configuration loaded)."""
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    lookalikes = [entry for entry in activated if entry.get("activation_type") == LOOKALIKE]
    if not lookalikes:
        return
    require_enabled(LOOKALIKE, enabled)
    distinct = list(dict.fromkeys(list_key(entry) for entry in lookalikes))
    check_list_limits(distinct)
    # Only the types and reaches on offer have lists: the seed sizes deciding it carry noise.
    # An audience of fewer than MIN_LIST_SIZE users is refused; every entry is checked before
    # anything is written, so a refused request leaves nothing in the output.
    offered = offered_lookalikes(scored_users_dir, scored_noise(scored_users_dir), hidden=hides_absolute_values())
    scored = {entry["audience_type"]: entry for entry in offered}
    reaches = {}
    planned = []
    for audience_type, reach, exclude_seed in distinct:
        if audience_type not in scored:
            raise MediaDcrError.from_safe("No set of scored users exists for a requested audience type")
        if not isinstance(exclude_seed, bool):
            raise MediaDcrError.from_safe("Whether to exclude the seed audience must be true or false")
        reach = _reach({"reach": reach})  # a number from 0 to 100
        if not handed_out(lookalike_size(scored[audience_type], reach)):
            raise MediaDcrError.from_safe(TOO_FEW)
        if audience_type not in reaches:
            reaches[audience_type] = offered_reaches(scored[audience_type])
        if reach not in reaches[audience_type]:
            raise MediaDcrError.from_safe(NOT_OFFERED)
        planned.append((audience_type, int(reach), exclude_seed))
    by_type: Dict[str, List[Tuple[int, int, bool]]] = {}
    for number, (audience_type, reach, exclude_seed) in enumerate(planned):
        by_type.setdefault(audience_type, []).append((number, reach, exclude_seed))
    listed: List[Dict[str, Any]] = [{} for _ in planned]
    with fail_closed([]) as written:
        # The lists of one type are cut from its scored users, read once.
        for audience_type, lists in by_type.items():
            ranked = scored_users(scored[audience_type], scored_users_dir)
            for number, reach, exclude_seed in lists:
                users = lookalike_users(scored[audience_type], ranked, reach, exclude_seed)
                # A list holds exactly the users its offer states: one shorter (the seed's draw far
                # below the exact seed, or altered scores) is refused, never handed out.
                if len(users) != lookalike_size(scored[audience_type], reach) or not handed_out(len(users)):
                    raise MediaDcrError.from_safe(TOO_FEW)
                users_file = f"users_{number}.csv"
                written.append(os.path.join(output_dir, users_file))
                users["user_id"].to_csv(written[-1], header=False, index=False)
                listed[number] = {"audience_type": audience_type, "reach": reach, "exclude_seed_audience": exclude_seed,
                                  "num_users": len(users), "users_file": users_file}
        written.append(os.path.join(output_dir, "activated_audience_users.json"))
        with open(written[-1], "w") as list_file:
            json.dump({"activated_audiences": listed}, list_file, indent=2)
    get_logger().info("Wrote %d activated lookalike audiences for %d entries", len(listed), len(lookalikes))


def allowed(activated: List[Dict[str, Any]], requested: RequestedAudience,
            require_is_published: bool) -> Optional[Dict[str, Any]]:
    """The first entry of the activated list that names the requested audience (published, when
    required), or None."""
    for entry in activated:
        if entry.get("activation_type") not in ACTIVATION_TYPES:
            raise MediaDcrError.from_safe("The activated audiences hold an unknown activation type")
        if require_is_published and entry.get("is_published", False) is not True:
            continue
        if entry.get("activation_type") != requested.activation_type:
            continue
        if entry.get("audience_type") != requested.audience_type:
            continue
        if requested.activation_type != LOOKALIKE or entry.get("reach") == requested.reach:
            return entry
    return None


def copy_lookalike_users(requested: RequestedAudience, lookalike_audiences_dir: str,
                         lookalike_audiences_config_path: str, output_csv_path: str,
                         exclude_seed: bool = False) -> None:
    """Copies the persisted list of the requested lookalike audience: the one of its type, reach
    and choice on the seed audience (a list persisted without that choice counts as keeping it)."""
    unavailable = MediaDcrError.from_safe("The requested audience is not available")
    if not os.path.exists(lookalike_audiences_config_path):
        raise unavailable
    with open(lookalike_audiences_config_path) as list_file:
        listed = json.load(list_file)["activated_audiences"]
    for entry in listed:
        key = (entry["audience_type"], entry["reach"], entry.get("exclude_seed_audience", False))
        if key == (requested.audience_type, requested.reach, exclude_seed):
            if not handed_out(entry.get("num_users")):
                raise MediaDcrError.from_safe(TOO_FEW)
            source = os.path.join(lookalike_audiences_dir, os.path.basename(entry["users_file"]))
            if not os.path.exists(source):
                raise unavailable
            shutil.copyfile(source, output_csv_path)
            return
    raise unavailable


@with_timer_report
@timed("get_activated_audience")
def get_activated_audience(requested_audience: RequestedAudience, activated_audiences_path: str,
                           lookalike_audiences_dir: str, lookalike_audiences_config_path: str, overlap_path: str,
                           matching_path: str, output_csv_path: str, output_dir: str, ss: SparkSession,
                           temp_dir: Optional[str] = None, require_is_published: bool = True,
                           enabled: Optional[Sequence[str]] = None, timer_ref=None) -> None:
    """Writes the users of the requested audience when the room enables its kind (`enabled`, by
    default the switches of the configuration loaded), the offer lists it and the activated list
    allows it: named there and, when publication is required, marked published. A retargeting
    or exclusion-targeting list follows the offer's rules (a published overlap of at least the
    minimum; a noisy exclusion size of at least the minimum); a lookalike list exists only for a
    type and reach that were on offer when it was created. Nothing is written on a refusal."""
    requested = requested_audience
    if requested.activation_type not in ACTIVATION_TYPES:
        raise MediaDcrError.from_safe("Unknown activation type of the requested audience")
    require_enabled(requested.activation_type, enabled)
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    entry = allowed(activated, requested, require_is_published)
    if entry is None:
        raise MediaDcrError.from_safe("The requested audience is not available")
    if requested.activation_type == LOOKALIKE:
        copy_lookalike_users(requested, lookalike_audiences_dir, lookalike_audiences_config_path, output_csv_path,
                             exclude_seed=entry.get("exclude_seed_audience", False) is True)
    elif requested.activation_type == RETARGET:
        retargeting(output_csv_path=output_csv_path, overlap_path=overlap_path,
                    audience_type=requested.audience_type, ss=ss)
    else:
        exclusion_targeting(output_csv_path=output_csv_path, overlap_path=overlap_path, matching_path=matching_path,
                            audience_type=requested.audience_type, ss=ss)
