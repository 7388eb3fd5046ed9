"""Statistics over a publisher's validated data-lab datasets.

Reads the dataset paths from the data-lab configuration file, counts the distinct users
of every dataset, checks the datasets against fixed limits and, when they pass, computes
the segments-per-user, users-per-segment and demographics distributions. The result is
one JSON object; findings about the data are listed under "errors", never raised.
Only counts and shares leave the enclave; no row is logged or written out.
"""
import errno
import json
import os

import pandas as pd
from korvantix_util.error import SafeError, catch_safe_error

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
CONFIG_PATH = os.environ.get("PDS_CONFIG_PATH", ROOT + "/input/datalab_config.json")
RESULT_PATH = os.environ.get("PDS_RESULT_PATH", ROOT + "/output/statistics.json")

#@splice run_locks.py
#@splice io_causes.py
#@splice view_output.py

#@splice regular_files.py
#@splice table_text.py


MAX_SEGMENTS = 2000
MIN_SEGMENTS = 10
MAX_AGE_VALUES = 20
MAX_GENDER_VALUES = 5
MAX_EMBEDDINGS = 200
MIN_EMBEDDINGS = 10
NOT_AVAILABLE = "n/a"
DECIMALS = 4

USERS_COLUMNS = ["user_id", "matching_id"]
SEGMENTS_COLUMNS = ["user_id", "segment"]
DEMOGRAPHICS_COLUMNS = ["user_id", "age", "gender"]
EMBEDDINGS_FIXED_COLUMNS = ["user_id", "scope"]


def load_config(path: str) -> dict:
    if not os.path.exists(path):
        raise FileNotFoundError("No data lab config provided")
    with open(path) as file:
        return json.load(file)


def dataset_path(config: dict, key: str):
    entry = config.get(key)
    if entry is None:
        return None
    return entry["path"]


#@splice fallback_tables.py


def distinct_users(frame) -> set:
    if frame is None:
        return set()
    return set(frame["user_id"].astype(str))


def rounded(value: float) -> float:
    return round(float(value), DECIMALS)


def share(count: int, total: int) -> float:
    return rounded(count / total) if total else 0.0


def restrict(frame, users: set):
    if frame is None:
        return None
    return frame[frame["user_id"].astype(str).isin(users)]


def count_users(tables: dict) -> dict:
    counts = {}
    everyone = set()
    for name, frame in tables.items():
        if frame is None:
            continue
        users = distinct_users(frame)
        counts[name] = len(users)
        everyone |= users
    counts["all"] = len(everyone)
    return counts


def check_limits(users, segments, demographics, embeddings_count) -> list:
    errors = []
    if segments is not None:
        found = segments["segment"].nunique()
        if found > MAX_SEGMENTS:
            errors.append("ERROR: At most {} distinct segments are supported, found {}.".format(MAX_SEGMENTS, found))
        if found < MIN_SEGMENTS:
            errors.append("ERROR: At least {} distinct segments are required, found {}.".format(MIN_SEGMENTS, found))
    if segments is None:
        errors.append("ERROR: Require Segment data.")
    if users is None:
        errors.append("ERROR: Require Matching data.")
    if demographics is not None:
        ages = demographics["age"].nunique()
        if ages > MAX_AGE_VALUES:
            errors.append("ERROR: At most {} distinct age values are supported, found {}.".format(MAX_AGE_VALUES, ages))
        genders = demographics["gender"].nunique()
        if genders > MAX_GENDER_VALUES:
            errors.append(
                "ERROR: At most {} distinct gender values are supported, found {}.".format(MAX_GENDER_VALUES, genders)
            )
    if embeddings_count is not None:
        if embeddings_count > MAX_EMBEDDINGS:
            errors.append(
                "ERROR: At most {} distinct embeddings are supported, found {}.".format(MAX_EMBEDDINGS, embeddings_count)
            )
        if embeddings_count < MIN_EMBEDDINGS:
            errors.append(
                "ERROR: At least {} distinct embeddings are required, found {}.".format(MIN_EMBEDDINGS, embeddings_count)
            )
    return errors


def segments_per_user_distribution(segments, considered: set, matchable: set) -> dict:
    """Number of segments a user has -> [share of considered users, share of matchable users]."""
    per_user = segments.assign(user_id=segments["user_id"].astype(str)).groupby("user_id")["segment"].nunique()
    tally_considered = {}
    tally_matchable = {}
    for user in considered:
        bucket = int(per_user.get(user, 0))
        tally_considered[bucket] = tally_considered.get(bucket, 0) + 1
        if user in matchable:
            tally_matchable[bucket] = tally_matchable.get(bucket, 0) + 1
    largest = max(tally_considered, default=0)
    buckets = {}
    for bucket in range(0, largest + 1):
        if bucket == 0 and bucket not in tally_considered:
            continue
        buckets[str(bucket)] = [
            share(tally_considered.get(bucket, 0), len(considered)),
            share(tally_matchable.get(bucket, 0), len(matchable)),
        ]
    return buckets


def share_of_users_per_segment(segments, considered: set) -> dict:
    rows = segments["segment"].astype(str).value_counts()
    return {segment: share(int(count), len(considered)) for segment, count in sorted(rows.items())}


def demographics_distribution(demographics, considered: set, matchable: set) -> dict:
    """age || gender -> [share of considered users, share of matchable users]."""
    def label(value) -> str:
        text = "" if value is None or (isinstance(value, float) and value != value) else str(value)
        return text if text else NOT_AVAILABLE

    combination = {}
    for row in demographics.itertuples(index=False):
        user = str(row.user_id)
        if user in considered and user not in combination:
            combination[user] = label(row.age) + "||" + label(row.gender)
    missing = NOT_AVAILABLE + "||" + NOT_AVAILABLE
    tally_considered = {}
    tally_matchable = {}
    for user in considered:
        key = combination.get(user, missing)
        tally_considered[key] = tally_considered.get(key, 0) + 1
        if user in matchable:
            tally_matchable[key] = tally_matchable.get(key, 0) + 1
    return {
        key: [share(count, len(considered)), share(tally_matchable.get(key, 0), len(matchable))]
        for key, count in sorted(tally_considered.items())
    }


def or_null(distribution):
    return distribution if distribution else None


def compute_statistics(config: dict) -> dict:
    users_path = dataset_path(config, "dataset_users")
    segments_path = dataset_path(config, "dataset_segments")
    demographics_path = dataset_path(config, "dataset_demographics")
    embeddings_path = dataset_path(config, "dataset_embeddings")

    users = read_table(users_path, "matching", USERS_COLUMNS)[["user_id"]] if users_path else None
    segments = read_table(segments_path, "segments", SEGMENTS_COLUMNS) if segments_path else None
    demographics = read_table(demographics_path, "demographics", DEMOGRAPHICS_COLUMNS) if demographics_path else None
    embeddings = None
    embeddings_count = None
    if embeddings_path:
        full = read_table(embeddings_path, "embeddings", EMBEDDINGS_FIXED_COLUMNS, variable_tail=True)
        embeddings_count = len(full.columns) - len(EMBEDDINGS_FIXED_COLUMNS)
        embeddings = full[["user_id"]]

    tables = {"segments": segments, "matching": users, "demographics": demographics, "embeddings": embeddings}
    original = count_users(tables)
    if embeddings is not None:
        considered = distinct_users(embeddings)
    else:
        considered = distinct_users(segments)
    filtered_tables = {name: restrict(frame, considered) for name, frame in tables.items()}
    filtered = count_users(filtered_tables)

    errors = check_limits(users, segments, demographics, embeddings_count)

    result = {
        "errors": errors,
        "original_number_of_unique_users": original,
        "filtered_number_of_unique_users": filtered,
        "segments_per_user_distributions": None,
        "share_of_users_per_segment_distribution": None,
        "demographics_distributions": None,
    }
    if errors:
        return result
    matchable = considered & distinct_users(filtered_tables["matching"])
    if segments is not None:
        kept = filtered_tables["segments"]
        result["segments_per_user_distributions"] = or_null(segments_per_user_distribution(kept, considered, matchable))
        result["share_of_users_per_segment_distribution"] = or_null(share_of_users_per_segment(kept, considered))
    if demographics is not None:
        result["demographics_distributions"] = or_null(
            demographics_distribution(filtered_tables["demographics"], considered, matchable)
        )
    return result


def main() -> None:
    config = load_config(CONFIG_PATH)
    result = compute_statistics(config)
    write_output(RESULT_PATH, result)


if __name__ == "__main__":
    with catch_safe_error():
        main()
