# Every ingested dataset is stored under one name in its node's output, but the embeddings,
# which the rooms' scripts read under a name of their own.
DATASET = "dataset.parquet"
AUDIENCES = MATCHING = SEGMENTS = DEMOGRAPHICS = DATASET
