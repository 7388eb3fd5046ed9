"""Media analytics for AB clean rooms on Spark: ingestion, overlap, insights, audiences with
filters and combinations, audience sizes, lookalike scoring and statistics, activation."""
from . import data_lab, rounding, timing, utils
from .activation import create_audience_user_list, get_activated_audience
from .audience import Audience, RequestedAudience, load_requested_audience, read_stored_audiences
from .config import Config, load_config
from .data_attributes import get_data_attributes
from .error import MediaDcrError
from .estimate_audience_size import estimate_audience_size
from .stored_ingest import ingest_audiences, ingest_demographics, ingest_embeddings, ingest_matching, ingest_segments
from .insights import compute_data_insights
from .logger import get_logger
from .outputs import AB_NODES
from .lookalike_audience_statistics import get_lookalike_audience_statistics
from .model_quality import ModelEvaluationConfig, ModelEvaluationJaccard, ModelEvaluationRocCurve
from .overlap import overlap_basic, overlap_statistics
from .relevant_users import compute_relevant_users
from .rounding import round_audience_size
from .model_types import ModelType
from .score_users import prepare_training_data, retrieve_model_quality_report, score_users, score_users_for_model_evaluation
from .spark import spark_session
from .strict_input import staged_nodes
from .versions import AUDIENCES_JSON_SUPPORTED_VERSION

# Every node runs staged: it fails closed, and its outputs appear under their names only once complete.
staged_nodes(globals(), AB_NODES)

# Shares and ratios of the insights are given to this many decimals.
ROUND_FLOATS_TO = 3
