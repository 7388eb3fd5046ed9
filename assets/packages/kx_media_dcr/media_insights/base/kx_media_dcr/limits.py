"""The limits of the work one request or upload may ask for, shared by every lineage: each field
that multiplies work (audience types, entries, distinct lists, reaches, combinators, filters) and
the values of one user's embedding has a limit, checked before any work, far above what a real
room needs."""
from .error import MediaDcrError

# Audience types in one upload of an advertiser (a room's audiences are a handful to some tens).
MAX_AUDIENCE_TYPES = 1_000
# Entries of one activated-audiences request, and the distinct user lists they may create
# (entries that build the same list are one list).
MAX_ACTIVATION_ENTRIES = 1_000
MAX_ACTIVATED_LISTS = 100
# Distinct reaches of one audience type in one request (whole percentages: at most 100 exist).
MAX_REACHES_PER_TYPE = 100
# Combinators of one rule-based audience, and filters of one block of filters.
MAX_COMBINATORS = 100
MAX_FILTERS = 100
# Combinators and filters of all the audiences of one request together: each costs a join or a
# condition in the engine, and a thousand audiences at the limits above would be ten million.
MAX_REQUEST_CONDITIONS = 10_000
# Values of one user's embedding in the publisher's embeddings table, the same in every lineage
# (real embedding models give 384 to 1,024 values; data labs compile up to 4,096).
MAX_EMBEDDING_VALUES = 4_096
# Part files of one Parquet upload, those of no row group included (a writer closed without
# rows): an engine pays for each file it lists and opens whatever it holds. A dataset reads at
# most 1,000 row groups, each file holding one at least, so a real upload holds no more files.
MAX_PARQUET_FILES = 1_000
# Bytes of one Parquet file's footer (its schema, row groups and key-value metadata), read from
# the file's last eight bytes before the footer is: the engine reads the whole footer of every
# file it opens, once per task, and its check holds it as objects many times its size. The
# footer of a file of 4,098 columns and a hundred row groups takes a few megabytes.
MAX_PARQUET_FOOTER_BYTES = 16 * 1024 ** 2


def check_limit(count: int, limit: int, what: str, where: str = "The request") -> None:
    """Refuses `count` items of `what` above `limit`, naming the limit."""
    if count > limit:
        raise MediaDcrError.from_safe(f"{where} holds {count} {what}; at most {limit} are allowed")


def check_embedding_width(values: int, table: str = "The embeddings table") -> None:
    """Refuses an embeddings table of more values a user than every lineage supports, before any
    of it is read further."""
    if values > MAX_EMBEDDING_VALUES:
        raise MediaDcrError.from_safe(
            f"{table} holds {values} embedding values a user; at most {MAX_EMBEDDING_VALUES} are supported")
