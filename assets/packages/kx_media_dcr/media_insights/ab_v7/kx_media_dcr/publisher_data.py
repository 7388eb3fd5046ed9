"""The publisher's data that every draw of a computation is keyed by.

Each computation that draws noise, or makes a keyed split, sample, fold or seed, digests the
publisher's datasets it reads (in the engine: one aggregation per dataset, no row reaches the
driver) and binds its draws to them (`FigureNoise(data=...)`): a refresh of any of them draws
afresh, and the same rows published again, in any order, draw the same.

A later computation that publishes a draw an earlier one took (the size of a user list, which
the list node decided on and the estimate shows; the seed's size, which the scoring decided on
and the statistics show; a type's overlap, which the overlap published and the model quality's
gate reads again) must bind it to the very same data. So each node records beside its output
the one-way key of the data it bound its draws to (`RECORDED`), and the next node either binds
to that key (`RecordedData`) or names it as one dataset among those it reads itself:

- the overlap binds to the matching data ("matching") and records it in its metadata;
- the training table of the lookalike models is digested where it is prepared and recorded in
  its index ("training");
- a user list binds to the overlap's data (as "matching"), the relevant users ("users"), the
  segments and the demographics, and, for a list of scored users, to the scoring's data
  ("scores"); the insights read the same datasets and bind alike;
- the scoring binds to the training table and the seed list's data ("seed_list"); the model
  quality to the training table and the overlap's data.

What is recorded is a SHA-256 value: it tells nothing about the rows it comes from.
"""
import json
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Dict, Optional, Sequence

from .error import MediaDcrError
from .privacy import DataDigest, FigureNoise, PublisherData, spark_data_digest
from .parquet_check import check_parquet, read_upload

# The member of a recorded file (the overlap's metadata, a list's request, the scores' seed, the
# training table's index) that holds the key of the publisher's data its node's draws are bound to.
RECORDED = "publisher_data"


class RecordedData:
    """The publisher's data an earlier node bound its draws to, as it recorded them: the key of
    its `PublisherData`. Given as `FigureNoise(data=...)` it binds a draw exactly as that node
    bound it; named in a `PublisherData` it stands for the datasets that node read."""

    __slots__ = ("_key",)

    def __init__(self, key: bytes):
        self._key = bytes(key)

    def key(self) -> bytes:
        return self._key


def dataset_digest(ss, path: Optional[str], name: str = "publisher", checked: bool = True) -> DataDigest:
    """The digest of the Parquet dataset `name` at `path`, computed in the engine; the empty
    digest of a dataset that is not there (an optional upload left out). The digest reads every
    column, those no node checks as well: where `checked` (a participant's upload, or a table
    an earlier node made of one), each is checked as read first (`check_parquet`), so that a
    page the engine could not read, or pages that hold other rows than the footer states, give
    the dataset's safe error before the engine starts."""
    if path is None or not os.path.exists(path):
        return DataDigest()
    if checked:
        check_parquet(path, name, [], every_column=True)
        return spark_data_digest(read_upload(ss, path, name))
    return spark_data_digest(ss.read.parquet(path))


def read_datasets(ss, recorded: Optional[Dict[str, Any]] = None, written: Sequence[str] = (),
                  **paths: Optional[str]) -> PublisherData:
    """The `PublisherData` of the Parquet datasets at `paths` (by dataset name) and of the data
    earlier nodes recorded (`recorded`: by name, a `RecordedData` or a digest). The datasets are
    digested side by side, each by one aggregation of its own; each is checked first, but those
    `written` by the computation itself a moment before (the training table)."""
    datasets = dict(recorded or {})
    names = list(paths)
    with ThreadPoolExecutor(max_workers=max(1, len(names))) as pool:
        datasets.update(zip(names, pool.map(
            lambda name: dataset_digest(ss, paths[name], name, checked=name not in written), names)))
    return PublisherData(**datasets)


def bound(noise: FigureNoise, data) -> FigureNoise:
    """`noise` (which read the task's secret up front, or draws nothing) with its draws bound to
    `data`."""
    return noise.bound_to(data)


def record(data) -> str:
    """The text recorded for `data`."""
    return data.key().hex()


def read_recorded(path: str) -> Optional[RecordedData]:
    """The data recorded in the JSON file at `path` (an object holding RECORDED), None when there
    is none."""
    try:
        with open(path, encoding="utf-8") as source:
            value = json.load(source).get(RECORDED)
        return RecordedData(bytes.fromhex(value)) if isinstance(value, str) and len(value) == 64 else None
    except (OSError, ValueError, RecursionError, AttributeError):
        return None


def required(data: Optional[RecordedData], missing_text: str) -> RecordedData:
    """`data`; a computation whose draws need it fails closed without it."""
    if data is None:
        raise MediaDcrError.from_safe(missing_text)
    return data
