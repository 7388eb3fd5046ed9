"""Media analytics for lookalike clean rooms: ingestion into SQLite, relevant
users, overlap, lookalike scoring with competing models, activated audiences,
audience insights and model-quality reports, configured by the room's
"lm_dcr_config.json"."""
from . import insights_pandas, overlap
from .config import ModelEvaluationConfig, ModelEvaluationType, init_from_config, init_from_path
from .db import *  # noqa: F401,F403
from .error import MediaDcrError
from .ingest import BATCH_SIZE, ingest_audiences, ingest_demographics, ingest_embeddings, ingest_matching, ingest_segments, process_csv_batch
from .insights import (PREPARING_STEPS, compute_data_insights, prepare_advertiser_data,
                       prepare_advertiser_data_for_created_audiences)
from .model_quality import retrieve_model_quality_report
from .overlap import compute_overlap
from .relevant_users import compute_relevant_users
from .score_users import compute_audience_sizes, create_activated_audiences, prepare_training_data, score_users
from .strict_input import staged_nodes

# Every node runs staged: it fails closed, and its outputs appear under their names only once complete.
# The insights nodes prepare the advertiser's side, then compute: one staging scope for both steps,
# so that the prepared database never stands under a final name.
staged_nodes(globals(), [name for name in globals() if name.startswith(("ingest_", "compute_", "prepare_"))]
             + ["create_activated_audiences", "score_users", "retrieve_model_quality_report"],
             preparing=PREPARING_STEPS)
overlap.compute_overlap = compute_overlap
