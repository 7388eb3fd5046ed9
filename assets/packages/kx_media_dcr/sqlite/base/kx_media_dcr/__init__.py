"""Media analytics for lookalike clean rooms: ingestion into SQLite, relevant
users, overlap, lookalike scoring, activated audiences and audience insights."""
from . import insights_pandas, overlap
from .db import *  # noqa: F401,F403
from .error import MediaDcrError
from .ingest import *  # noqa: F401,F403
from .insights import (PREPARING_STEPS, compute_data_insights, prepare_advertiser_data,
                       prepare_advertiser_data_for_created_audiences)
from .overlap import compute_overlap
from .relevant_users import compute_relevant_users
from .score_users import compute_audience_sizes, create_activated_audiences, prepare_training_data, score_users
from .strict_input import staged_nodes

# Every node runs staged: it fails closed, and its outputs appear under their names only once complete.
# The insights nodes prepare the advertiser's side, then compute: one staging scope for both steps,
# so that the prepared database never stands under a final name.
staged_nodes(globals(), [name for name in globals() if name.startswith(("ingest_", "compute_", "prepare_"))]
             + ["create_activated_audiences", "score_users"],
             preparing=PREPARING_STEPS)
overlap.compute_overlap = compute_overlap
