"""The ingestion functions, storing each dataset under the name that the rooms' later nodes read."""
import functools
import os

from . import ingest
from .dataset_files import STORED_NAMES


def _stored(dataset: str):
    function = getattr(ingest, f"ingest_{dataset}")
    name = STORED_NAMES[dataset]

    @functools.wraps(function)
    def run(output_dir: str, *args, **kwargs) -> None:
        function(output_dir, *args, **kwargs)
        stored = os.path.join(output_dir, ingest.DATASET)
        # An empty optional upload stores nothing, so there is nothing to rename.
        if os.path.exists(stored):
            os.replace(stored, os.path.join(output_dir, name))
    return run


ingest_audiences = _stored("audiences")
ingest_demographics = _stored("demographics")
ingest_matching = _stored("matching")
ingest_segments = _stored("segments")
# The embeddings already land under the name the scripts read.
ingest_embeddings = ingest.ingest_embeddings
