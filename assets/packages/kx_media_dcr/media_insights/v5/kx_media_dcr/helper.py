"""Data-lab checks of value ranges, after the empty datasets."""
from typing import List

# Limits beyond which the statistics of a dataset say nothing useful.
MIN_DISTINCT_SEGMENTS = 2
MAX_DISTINCT_SEGMENTS = 5000
MIN_EMBEDDING_COLUMNS = 1
MAX_EMBEDDING_COLUMNS = 1024
MAX_DISTINCT_AGES = 100
MAX_DISTINCT_GENDERS = 10


def _range_findings(facts: DatasetFacts) -> List[str]:
    findings = []
    if facts.distinct_segments is not None and facts.rows.get("segments"):
        if facts.distinct_segments < MIN_DISTINCT_SEGMENTS:
            findings.append(f"The segments dataset holds {facts.distinct_segments} distinct segments; "
                            f"at least {MIN_DISTINCT_SEGMENTS} are needed")
        if facts.distinct_segments > MAX_DISTINCT_SEGMENTS:
            findings.append(f"The segments dataset holds {facts.distinct_segments} distinct segments; "
                            f"at most {MAX_DISTINCT_SEGMENTS} are supported")
    if facts.embedding_columns is not None:
        if facts.embedding_columns < MIN_EMBEDDING_COLUMNS:
            findings.append("The embeddings dataset holds no embedding columns")
        if facts.embedding_columns > MAX_EMBEDDING_COLUMNS:
            findings.append(f"The embeddings dataset holds {facts.embedding_columns} embedding columns; "
                            f"at most {MAX_EMBEDDING_COLUMNS} are supported")
    for name, count, limit in (("age", facts.distinct_ages, MAX_DISTINCT_AGES),
                               ("gender", facts.distinct_genders, MAX_DISTINCT_GENDERS)):
        if count is not None and count > limit:
            findings.append(f"The demographics dataset holds {count} distinct {name} values; "
                            f"at most {limit} are supported")
    return findings


def check_datasets(facts: DatasetFacts) -> List[str]:
    """One text per finding: empty datasets first, then values out of the supported ranges."""
    empty = [f"The {kind} dataset is empty" for kind, rows in facts.rows.items() if rows == 0]
    return empty + _range_findings(facts)
