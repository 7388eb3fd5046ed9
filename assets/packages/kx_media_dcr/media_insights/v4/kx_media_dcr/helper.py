"""Counts of embedding columns, and the checks of data-lab datasets."""
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from .error import MediaDcrError

KEY_COLUMNS = ("user_id", "scope")


def determine_num_embeddings(columns: List[str]) -> int:
    """The embedding columns of a data frame: all but the user id and the scope."""
    count = len([c for c in columns if c not in KEY_COLUMNS])
    if count <= 0:
        raise MediaDcrError.from_safe("Number of embeddings cannot be zero")
    return count


@dataclass
class DatasetFacts:
    rows: Dict[str, int] = field(default_factory=dict)
    distinct_segments: Optional[int] = None
    distinct_ages: Optional[int] = None
    distinct_genders: Optional[int] = None
    embedding_columns: Optional[int] = None


def check_datasets(facts: DatasetFacts) -> List[str]:
    """One text per finding; an empty dataset cannot give statistics."""
    return [f"The {kind} dataset is empty" for kind, rows in facts.rows.items() if rows == 0]
