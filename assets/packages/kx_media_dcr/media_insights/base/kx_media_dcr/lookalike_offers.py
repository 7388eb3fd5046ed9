"""Lookalike audiences: the seed audience of a scored audience type (its members, its published
size, whether the type is offered at all), the reaches on offer and the user lists of the
activated audiences.

A type is offered, and its lookalike audiences created, only when the noisy size of its seed
audience reaches the minimum; whether a scope learned a model at all was decided on noisy
counts too, so the list of offers tells no more than the published sizes.

A lookalike audience's users are handed out only when there are at least MIN_LIST_SIZE of
them, as for every other user list, and only at a reach the offer lists (`offered_reaches`).
Its size follows from the reach and the published population and addressable sizes, so the
decision takes that size as it is. The addressable size is made of published values only: the
best-ranked share of the scored users (the publisher's data) less the seed's noisy size
(`quality_figures.offered_addressable`), never the exact number of seed users among them; a
list holds exactly the users its offer states, or is refused."""
import json
import os
import shutil
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import pandas as pd

from .config import LOOKALIKE
from .db import FigureNoise, RequestKey, published_count, publisher_data_from_entry, type_key, upload_from_entry, with_data
from .activated_audiences import REQUEST, read_activated_audiences, remove_written, requested_reach as _reach
from .error import MediaDcrError
from .logger import get_logger
from .quality_figures import offer_ratio, offered_addressable, reach_size
from .retarget import MIN_LIST_SIZE
from .limits import MAX_ACTIVATED_LISTS, MAX_REACHES_PER_TYPE, check_limit
from .safe_text import shown
from .score_users import MIN_PUBLISHED_SIZE, SEED_FIGURE, read_scored_index
from .timing import timed, with_timer_report

TOO_FEW = "The lookalike audience at the requested reach holds too few users to be handed out"
NOT_OFFERED = "The lookalike audience at the requested reach is not on offer"


@dataclass
class RequestedAudience:
    audience_type: str
    activation_type: str
    reach: Optional[float] = None


def seed_members(scored_users_dir: str, entry: Dict[str, Any]) -> Optional[Tuple[RequestKey, int]]:
    """The key (the digest of the ids uploaded for the type, not its name) and the number of the
    seed users of one scored audience."""
    path = entry.get("seed_users_path")
    if not path or not os.path.exists(os.path.join(scored_users_dir, path)):
        return None
    ids = pd.read_csv(os.path.join(scored_users_dir, path), header=None, names=["user_id"], dtype={"user_id": str},
                      keep_default_na=False)["user_id"]
    return type_key(upload_from_entry(entry.get("upload")), entry["audience_type"]), int(ids.nunique())


def published_seed_audience_size(noise: FigureNoise, seed: Optional[Tuple[RequestKey, int]],
                                  hide_absolute_values: bool, min_size: int = MIN_PUBLISHED_SIZE) -> Optional[int]:
    """The seed audience's size as the other published counts are: with the noise of its
    figure and the type's key, 0 below the minimum (or when its members are not known), and nothing
    at all when absolute values are hidden."""
    if hide_absolute_values:
        return None
    return published_count(noise, SEED_FIGURE, *seed, min_size) if seed is not None else 0


def offered_lookalikes(entries: List[Dict[str, Any]], scored_users_dir: str, noise: FigureNoise,
                       min_size: int = MIN_PUBLISHED_SIZE, hidden: bool = False
                       ) -> List[Tuple[Dict[str, Any], Tuple[RequestKey, int]]]:
    """(scored entry with its offer's addressable users, its seed members) of each audience type
    whose seed audience's noisy size reaches the minimum; `hidden` where the room hides absolute
    values (see `offered_addressable`)."""
    offered = []
    for entry in entries:
        seed = seed_members(scored_users_dir, entry)
        noisy_seed = published_seed_audience_size(noise, seed, False, min_size)
        if noisy_seed:
            offered.append((offered_addressable(entry, noisy_seed, noise, hidden), seed))
    return offered


def scored_offers(scored_users_dir: Optional[str], noise: FigureNoise, min_size: int = MIN_PUBLISHED_SIZE,
                  hidden: bool = False) -> Tuple[FigureNoise, List[Tuple[Dict[str, Any], Tuple[RequestKey, int]]]]:
    """(`noise` keyed by the publisher's data the scoring read, as the scoring drew the seed
    sizes and held-out counts; the offered lookalikes of `offered_lookalikes`)."""
    index = read_scored_index(scored_users_dir)
    noise = with_data(noise, publisher_data_from_entry(index.get("publisher_data"), "score_users"))
    return noise, offered_lookalikes(index["scored_users"], scored_users_dir, noise, min_size, hidden)


addressable_ratio = offer_ratio


def lookalike_size(scored: Dict[str, Any], reach: float) -> int:
    """The number of users of the lookalike audience at the reach: that share of the publisher
    population, never more than the addressable users."""
    return reach_size(*addressable_ratio(scored), reach)


def handed_out(size: Optional[int]) -> bool:
    """Whether a lookalike audience of `size` users may be created and handed out."""
    return size is not None and size >= MIN_LIST_SIZE


def offered_reaches(scored: Dict[str, Any]) -> List[int]:
    """The reaches on offer for a scored audience type: each whole percentage from 1 to its
    addressable users' share of the publisher population (rounded to hundredths), whose list
    would be handed out."""
    _, ratio = addressable_ratio(scored)
    return [reach for reach in range(1, int(round(100 * round(float(ratio), 2))) + 1)
            if handed_out(lookalike_size(scored, reach))]


def reach_offered(scored: Dict[str, Any], reach: float) -> bool:
    """Whether the offer of the scored audience type lists the reach."""
    return float(reach).is_integer() and int(reach) in offered_reaches(scored)


def lookalike_users(scored: Dict[str, Any], scored_users_dir: str, reach: float, exclude_seed: bool) -> pd.DataFrame:
    """The users of one lookalike audience: the best-ranked users up to the reach."""
    users = pd.read_csv(os.path.join(scored_users_dir, scored["path"]), header=None,
                        names=["user_id", "score", "in_overlap"], dtype={"user_id": str}, keep_default_na=False)
    if exclude_seed:
        users = users[users["in_overlap"] == 0]
    return users.iloc[:lookalike_size(scored, reach)]


def check_list_limits(lookalikes: List[Dict[str, Any]]) -> None:
    """Refuses, before any work, a request for more distinct lookalike lists (a type and a
    reach) than MAX_ACTIVATED_LISTS, or for more distinct reaches of one type than
    MAX_REACHES_PER_TYPE; entries that name one list again are that list."""
    reaches: Dict[Any, set] = {}
    for entry in lookalikes:
        reaches.setdefault(entry.get("audience_type"), set()).add(_reach(entry))
    check_limit(max(len(values) for values in reaches.values()), MAX_REACHES_PER_TYPE,
                "distinct reaches of one audience type", REQUEST)
    check_limit(sum(len(values) for values in reaches.values()), MAX_ACTIVATED_LISTS, "distinct lookalike lists",
                REQUEST)


@with_timer_report
@timed("create_activated_audiences")
def create_activated_audiences(output_dir: str, scored_users_dir: str, activated_audiences_path: str,
                               min_published_size: int = MIN_PUBLISHED_SIZE, hidden: bool = False,
                               timer_ref=None) -> None:
    """Writes the users of each activated lookalike audience. Only the types on offer have
    lists: a type that got a model but whose seed audience's noisy size is under the minimum
    is refused as one without a model is, so a request tells no more than the offers do. An
    audience of fewer than MIN_LIST_SIZE users is refused too, and one at a reach the offer
    does not list. Every entry is checked before anything is written, so a refused request
    leaves nothing in the output. `hidden` is whether the offers hid absolute values: the lists
    hold what those offers state."""
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    lookalikes = [entry for entry in activated if entry.get("activation_type") == LOOKALIKE]
    if not lookalikes:
        return
    check_list_limits(lookalikes)
    _, offers = scored_offers(scored_users_dir, FigureNoise(True), min_published_size, hidden)
    scored = {entry["audience_type"]: entry for entry, _ in offers}
    done, planned = set(), []
    for index, entry in enumerate(lookalikes):
        audience_type = entry.get("audience_type")
        if audience_type not in scored:
            raise MediaDcrError(f"No set of scored users exists for requested audience type '{shown(audience_type)}'")
        reach = _reach(entry)
        if (audience_type, reach) in done:
            continue
        done.add((audience_type, reach))
        exclude_seed = entry.get("exclude_seed_audience")
        if not isinstance(exclude_seed, bool):
            raise MediaDcrError.from_safe("Every lookalike audience must say whether to exclude the seed audience")
        if not handed_out(lookalike_size(scored[audience_type], reach)):
            raise MediaDcrError.from_safe(TOO_FEW)
        if not reach_offered(scored[audience_type], reach):
            raise MediaDcrError.from_safe(NOT_OFFERED)
        planned.append((index, audience_type, reach, exclude_seed))
    listed, written = [], []
    try:
        for index, audience_type, reach, exclude_seed in planned:
            users = lookalike_users(scored[audience_type], scored_users_dir, reach, exclude_seed)
            # A list holds exactly the users its offer states: one shorter (the seed's draw far
            # below the exact seed, or altered scores) is refused, never handed out.
            if len(users) != lookalike_size(scored[audience_type], reach) or not handed_out(len(users)):
                raise MediaDcrError.from_safe(TOO_FEW)
            users_file = f"users_{index}.csv"
            written.append(os.path.join(output_dir, users_file))
            users["user_id"].to_csv(written[-1], header=False, index=False)
            listed.append({"audience_type": audience_type, "reach": reach, "num_users": len(users),
                           "users_file": users_file})
    except BaseException:
        remove_written(written)
        raise
    with open(os.path.join(output_dir, "activated_audience_users.json"), "w") as list_file:
        json.dump({"activated_audiences": listed}, list_file, indent=2)
    get_logger().info("Wrote %d activated lookalike audiences", len(listed))


def copy_lookalike_users(requested: RequestedAudience, lookalike_audiences_dir: str,
                         lookalike_audiences_config_path: str, output_csv_path: str) -> None:
    if not os.path.exists(lookalike_audiences_config_path):
        raise MediaDcrError(f"The requested audience '{shown(requested.audience_type)}' is not available")
    with open(lookalike_audiences_config_path) as list_file:
        listed = json.load(list_file)["activated_audiences"]
    for entry in listed:
        if entry["audience_type"] == requested.audience_type and entry["reach"] == requested.reach:
            if not handed_out(entry.get("num_users")):
                raise MediaDcrError.from_safe(TOO_FEW)
            source = os.path.join(lookalike_audiences_dir, os.path.basename(entry["users_file"]))
            if not os.path.exists(source):
                raise MediaDcrError(f"No file '{entry['users_file']}' containing the requested audience users")
            shutil.copyfile(source, output_csv_path)
            return
    raise MediaDcrError(f"The requested audience '{shown(requested.audience_type)}' is not available")
