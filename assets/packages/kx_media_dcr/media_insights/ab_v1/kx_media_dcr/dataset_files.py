"""The names under which ingestion nodes store their datasets where the shared ingestion
stores them as "dataset.parquet": each its own, which the rooms' later scripts read. The
embeddings are stored under their own name by the shared ingestion already."""

STORED_NAMES = {
    "audiences": "audiences.parquet",
    "demographics": "demographics.parquet",
    "matching": "matching.parquet",
    "segments": "segments.parquet",
}
