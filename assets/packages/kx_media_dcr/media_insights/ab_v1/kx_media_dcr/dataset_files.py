"""The names under which ingestion nodes store their datasets: each its own, which the rooms'
later scripts read."""

STORED_NAMES = {
    "audiences": "audiences.parquet",
    "demographics": "demographics.parquet",
    "embeddings": "embeddings.parquet",
    "matching": "matching.parquet",
    "segments": "segments.parquet",
}
