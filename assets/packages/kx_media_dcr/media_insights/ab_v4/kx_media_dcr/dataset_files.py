"""The names under which ingestion nodes store their datasets, where they differ from the
shared "dataset.parquet": the embeddings node writes its own name, which the rooms' scripts read."""

STORED_NAMES = {"embeddings": "embeddings.parquet"}
