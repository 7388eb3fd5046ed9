"""Media analytics for clean rooms on Spark: ingestion, overlap, insights, lookalike scoring and activation."""
from . import data_lab, insights_pandas, timing, utils
from .activation import RequestedAudience, compute_available_audiences, create_activated_audiences, get_activated_audience
from .config import Config, load_config
from .error import MediaDcrError
from .ingest import ingest_audiences, ingest_demographics, ingest_embeddings, ingest_matching, ingest_segments
from .insights import compute_data_insights
from .logger import get_logger
from .model_quality import (ModelEvaluationConfig, ModelEvaluationDistanceToEmbedding, ModelEvaluationJaccard,
                            ModelEvaluationRocCurve, ModelEvaluationType, calculate_quality_for_model)
from .overlap import overlap_basic
from .relevant_users import compute_relevant_users
from .retarget import retargeting
from .score_users import ModelType, prepare_training_data, retrieve_model_quality_report, score_users
from .outputs import MEDIA_NODES
from .strict_input import staged_nodes

# Every node runs staged: it fails closed, and its outputs appear under their names only once complete.
staged_nodes(globals(), MEDIA_NODES)
