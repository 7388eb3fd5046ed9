"""The memory of the models learning at once: what they may hold, PARALLEL_TRAINING_SHARE of
the container's (`training_memory`), and what boosted models learning from a number of rows
hold at most, BOOSTING_COPIES float32 copies of them (`boosting_bytes`)."""
from .utils import container_memory

# The share of the container's memory the audience types learning side by side may hold.
PARALLEL_TRAINING_SHARE = 0.25
# The most a boosted model's training holds beside the batch, in float32 copies of the rows it
# learns from: measured with the library's plain matrix of them (two) and its sketch of their
# values as the first trees learn (about three more) at 10^5 rows of 1,024 values. Its
# quantised matrix (`_boosting_data`) holds less (about two at 364,000 rows of 1,024 values,
# with its working memory as the trees learn): the bound is kept until measured at every width.
BOOSTING_COPIES = 5


def boosting_bytes(rows: float, features: int) -> float:
    """What boosted models learning from `rows` rows of `features` values hold at most:
    BOOSTING_COPIES float32 copies of those rows."""
    return rows * max(1, features) * 4 * BOOSTING_COPIES


def training_memory() -> float:
    """The memory the models learning at once may hold: PARALLEL_TRAINING_SHARE of the container's."""
    return container_memory() * PARALLEL_TRAINING_SHARE
