"""Audiences that can be activated, the user lists of activated lookalike audiences, and the
hand-out of one requested audience."""
import json
import os
import shutil
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import pandas as pd

from .db import execute, open_read_only
from .error import MediaDcrError
from .logger import get_logger
from .retarget import activatable, retargeting
from .score_users import read_scored_users
from .timing import timed, with_timer_report

LOOKALIKE = "lookalike"
RETARGET = "retarget"


@dataclass
class RequestedAudience:
    audience_type: str
    activation_type: str
    reach: Optional[float] = None


@dataclass
class AvailableAudience:
    audience_type: str
    reach: Optional[int]
    activation_type: str
    size: int


def addressable_ratio(entry: Dict[str, Any]) -> Tuple[int, float]:
    """(addressable users, their share of the publisher population) of one scored audience."""
    num_users = entry["num_users"]
    in_overlap = entry["num_audience_users_in_overlap"]
    if in_overlap > num_users:
        raise MediaDcrError(
            f"Number of audience users in overlap ({in_overlap}) is greater than the number of users in the file "
            f"({num_users})")
    addressable = num_users - in_overlap
    population = entry["publisher_population_size"]
    return addressable, (addressable / population if population else 0.0)


def _lookalike_audiences(scored_users_dir: Optional[str]) -> List[AvailableAudience]:
    result = []
    for entry in read_scored_users(scored_users_dir):
        addressable, ratio = addressable_ratio(entry)
        max_reach = int(round(100 * round(ratio, 2)))
        for reach in range(1, max_reach + 1):
            size = int(reach / 100 / ratio * addressable) if ratio > 0 else 0
            result.append(AvailableAudience(entry["audience_type"], reach, LOOKALIKE, size))
    return result


def overlap_statistics(overlap_path: Optional[str]) -> List[Tuple[str, int, int]]:
    if overlap_path is None or not os.path.exists(overlap_path):
        raise MediaDcrError.from_safe("No overlap statistics available as input")
    cursor, connection = open_read_only(overlap_path)
    try:
        return execute(cursor, "SELECT audience_type, advertiser_size, overlap_size FROM overlap_statistics "
                               "ORDER BY audience_type").fetchall()
    finally:
        connection.close()


@with_timer_report
@timed("compute_available_audiences")
def compute_available_audiences(output_dir: str, scored_users_dir: Optional[str] = None,
                                overlap_path: Optional[str] = None, enable_lookalike: bool = False,
                                enable_retargeting: bool = False, timer_ref=None) -> None:
    if not enable_lookalike and not enable_retargeting:
        raise MediaDcrError.from_safe("This data room was not configured to support any activation scheme")
    audiences: List[AvailableAudience] = []
    if enable_lookalike:
        audiences += _lookalike_audiences(scored_users_dir)
    if enable_retargeting:
        # Only types whose published overlap is above 0 are offered (and handed out).
        audiences += [AvailableAudience(t, None, RETARGET, size)
                      for t, _, size in activatable(overlap_statistics(overlap_path))]
    with open(os.path.join(output_dir, "available_audiences.json"), "w") as available_file:
        json.dump({"available_audiences": [a.__dict__ for a in audiences]}, available_file)


def read_activated_audiences(path: Optional[str]) -> Dict[str, Any]:
    """The uploaded activated-audiences file; a missing or empty one has no entries."""
    if path is None or not os.path.exists(path) or os.path.getsize(path) == 0:
        return {"advertiser_manifest_hash": None, "activated_audiences": []}
    with open(path) as activated_file:
        try:
            document = json.load(activated_file)
        except ValueError:
            raise MediaDcrError.from_safe("The activated audiences file is not valid JSON") from None
    entries = document.get("activated_audiences", []) if isinstance(document, dict) else None
    if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
        raise MediaDcrError.from_safe("The activated audiences file must hold a list of audience objects")
    return document


def _reach(entry: Dict[str, Any]) -> float:
    reach = entry.get("reach")
    if isinstance(reach, bool) or not isinstance(reach, (int, float)) or not 0 <= reach <= 100:
        raise MediaDcrError.from_safe("The reach of a lookalike audience must be a number between 0 and 100")
    return reach


def lookalike_users(scored: Dict[str, Any], scored_users_dir: str, reach: float, exclude_seed: bool) -> pd.DataFrame:
    """The users of one lookalike audience: the best-ranked users up to the reach."""
    addressable, ratio = addressable_ratio(scored)
    count = min(int(reach / 100 / ratio * addressable) if ratio > 0 else 0, addressable)
    users = pd.read_csv(os.path.join(scored_users_dir, scored["path"]), header=None,
                        names=["user_id", "score", "in_overlap"], dtype={"user_id": str}, keep_default_na=False)
    if exclude_seed:
        users = users[users["in_overlap"] == 0]
    return users.iloc[:count]


@with_timer_report
@timed("create_activated_audiences")
def create_activated_audiences(output_dir: str, scored_users_dir: str, activated_audiences_path: str,
                               timer_ref=None) -> None:
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    lookalikes = [entry for entry in activated if entry.get("activation_type") == LOOKALIKE]
    if not lookalikes:
        return
    scored = {entry["audience_type"]: entry for entry in read_scored_users(scored_users_dir)}
    done, listed = set(), []
    for index, entry in enumerate(lookalikes):
        audience_type = entry.get("audience_type")
        if audience_type not in scored:
            raise MediaDcrError(f"No set of scored users exists for requested audience type '{audience_type}'")
        reach = _reach(entry)
        if (audience_type, reach) in done:
            continue
        done.add((audience_type, reach))
        exclude_seed = entry.get("exclude_seed_audience")
        if not isinstance(exclude_seed, bool):
            raise MediaDcrError.from_safe("Every lookalike audience must say whether to exclude the seed audience")
        users = lookalike_users(scored[audience_type], scored_users_dir, reach, exclude_seed)
        users_file = f"users_{index}.csv"
        users["user_id"].to_csv(os.path.join(output_dir, users_file), header=False, index=False)
        listed.append({"audience_type": audience_type, "reach": reach, "num_users": len(users), "users_file": users_file})
        with open(os.path.join(output_dir, "activated_audience_users.json"), "w") as list_file:
            json.dump({"activated_audiences": listed}, list_file, indent=2)
    get_logger().info("Wrote %d activated lookalike audiences", len(listed))


def allowed_audiences(activated: List[Dict[str, Any]], require_is_published: bool):
    """(lookalike (type, reach) pairs, retargeting types) that may be handed out."""
    lookalikes, retargets = set(), set()
    for entry in activated:
        kind = entry.get("activation_type")
        if kind not in (LOOKALIKE, RETARGET):
            raise MediaDcrError(f"Unknown activation type: '{kind}'")
        if require_is_published and entry.get("is_published", False) is not True:
            continue
        if kind == LOOKALIKE:
            lookalikes.add((entry.get("audience_type"), entry.get("reach")))
        else:
            retargets.add(entry.get("audience_type"))
    return lookalikes, retargets


def copy_lookalike_users(requested: RequestedAudience, lookalike_audiences_dir: str,
                         lookalike_audiences_config_path: str, output_csv_path: str) -> None:
    if not os.path.exists(lookalike_audiences_config_path):
        raise MediaDcrError(f"The requested audience '{requested.audience_type}' is not available")
    with open(lookalike_audiences_config_path) as list_file:
        listed = json.load(list_file)["activated_audiences"]
    for entry in listed:
        if entry["audience_type"] == requested.audience_type and entry["reach"] == requested.reach:
            source = os.path.join(lookalike_audiences_dir, os.path.basename(entry["users_file"]))
            if not os.path.exists(source):
                raise MediaDcrError(f"No file '{entry['users_file']}' containing the requested audience users")
            shutil.copyfile(source, output_csv_path)
            return
    raise MediaDcrError(f"The requested audience '{requested.audience_type}' is not available")


@with_timer_report
@timed("get_activated_audience")
def get_activated_audience(requested_audience: RequestedAudience, activated_audiences_path: str,
                           lookalike_audiences_dir: str, overlap_db_path: str, lookalike_audiences_config_path: str,
                           output_csv_path: str, output_dir: str, require_is_published: bool = True,
                           timer_ref=None) -> None:
    """Writes the users of the requested audience when the activated list allows it: named
    there and, when publication is required, marked published."""
    requested = requested_audience
    activated = read_activated_audiences(activated_audiences_path)["activated_audiences"]
    lookalikes, retargets = allowed_audiences(activated, require_is_published)
    unavailable = MediaDcrError(f"The requested audience '{requested.audience_type}' is not available")
    if requested.activation_type == LOOKALIKE:
        if (requested.audience_type, requested.reach) not in lookalikes:
            raise unavailable
        copy_lookalike_users(requested, lookalike_audiences_dir, lookalike_audiences_config_path, output_csv_path)
    elif requested.activation_type == RETARGET:
        if requested.audience_type not in retargets:
            raise unavailable
        retargeting(output_dir=output_dir, overlap_path=overlap_db_path, output_csv_path=output_csv_path,
                    audience_type=requested.audience_type)
    else:
        raise MediaDcrError(f"Unknown activation type: '{requested.activation_type}'")
