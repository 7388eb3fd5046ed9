"""Lookalike scoring: the training table of the relevant users, models that learn a seed
audience from it, the scored users, and the quality of each model type."""
import json
import os
from enum import Enum
from typing import Dict, List, Optional, Sequence

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .howso_model import HowsoModel
from .logger import get_logger
from .model_quality import ModelEvaluationConfig, ModelEvaluationRocCurve, calculate_quality_for_model
from .segmentation import SCORED_USERS, record_scored_seed
from .utils import write_parquet

TRAINING_DATA = "training_data.parquet"
TRAINING_INDEX = "training_data.json"
MODEL_QUALITY = "model_quality.json"
# A fixed share of the seed users is held out to measure the model; the seed is fixed too.
TEST_SHARE = 0.2
SEED = 42
MAX_FEATURE_VALUES = 512


class ModelType(str, Enum):
    XGB = "XGB"
    LOGIT = "LOGIT"
    KNN = "KNN"
    HOWSO = "HOWSO"


def _one_hot(frame: DataFrame, column: str, prefix: str):
    """(user_id, one 0/1 column per value) and the column names, which are positional so no
    data value is ever parsed as a column name."""
    values = sorted(r[column] for r in frame.select(column).distinct().where(F.col(column).isNotNull())
                    .limit(MAX_FEATURE_VALUES + 1).collect())
    if len(values) > MAX_FEATURE_VALUES:
        raise MediaDcrError.from_safe("Too many distinct attribute values for lookalike training")
    names = [f"{prefix}{i}" for i in range(len(values))]
    table = frame.groupBy("user_id").pivot(column, values).agg(F.lit(1)).toDF("user_id", *names)
    return table, names


def prepare_training_data(temp_dir: str, output_dir: str, ss: SparkSession, relevant_users_path: str,
                          segments_file: Optional[str], matching_file: str, embeddings_file: Optional[str],
                          demographics_file: Optional[str], overlap_dir: str) -> int:
    """Writes "training_data.parquet" (user_id and numeric features per relevant user) and
    "training_data.json" (the feature columns)."""
    table = ss.read.parquet(relevant_users_path).select("user_id").distinct()
    features: List[str] = []
    if embeddings_file is not None and os.path.exists(embeddings_file):
        embeddings = ss.read.parquet(embeddings_file).dropDuplicates(["user_id"])
        names = [c for c in embeddings.columns if c not in ("user_id", "scope")]
        table = table.join(embeddings.select("user_id", *names), "user_id", "left")
        features += names
    parts = []
    if segments_file is not None and os.path.exists(segments_file):
        parts.append(_one_hot(ss.read.parquet(segments_file), "segment", "s_"))
    if demographics_file is not None and os.path.exists(demographics_file):
        demographics = ss.read.parquet(demographics_file)
        parts += [_one_hot(demographics, "age", "age_"), _one_hot(demographics, "gender", "gender_")]
    for part, names in parts:
        table = table.join(part, "user_id", "left")
        features += names
    if not features:
        raise MediaDcrError.from_safe("Lookalike training needs segments, demographics or embeddings")
    table = table.fillna(0.0, features).orderBy("user_id")
    write_parquet(table, temp_dir, output_dir, TRAINING_DATA)
    with open(os.path.join(output_dir, TRAINING_INDEX), "w") as target:
        json.dump({"feature_columns": features}, target)
    count = table.count()
    get_logger().info("Training data of %d users and %d features", count, len(features))
    return count


def _model(model_type: ModelType, working_dir: str):
    if model_type == ModelType.HOWSO:
        return HowsoModel(working_dir)
    if model_type == ModelType.XGB:
        from xgboost import XGBClassifier

        return XGBClassifier(n_estimators=60, max_depth=4, learning_rate=0.2, random_state=SEED, n_jobs=1)
    if model_type == ModelType.LOGIT:
        from sklearn.linear_model import LogisticRegression

        return LogisticRegression(max_iter=500, random_state=SEED)
    from sklearn.neighbors import KNeighborsClassifier

    return KNeighborsClassifier(n_neighbors=15)


def _scores(model, x_train, y_train, x):
    if isinstance(model, HowsoModel):
        try:
            return model.fit(x_train, y_train).score(x)
        finally:
            model.close()
    model.fit(x_train, y_train)
    return model.predict_proba(x)[:, 1]


def _training_table(training_data_dir_path: str):
    try:
        with open(os.path.join(training_data_dir_path, TRAINING_INDEX)) as source:
            features = json.load(source)["feature_columns"]
        table = pq.read_table(os.path.join(training_data_dir_path, TRAINING_DATA)).to_pandas()
    except (OSError, ValueError, KeyError):
        raise MediaDcrError.from_safe("The training data has not been prepared") from None
    return table, features


def _learn(table: pd.DataFrame, features: List[str], seed_users: set, model_type: ModelType, working_dir: str):
    """Scores of every user, and the held-out seed users with the scores of the held-out rows."""
    labels = table["user_id"].isin(seed_users).to_numpy().astype(int)
    if labels.sum() < 2 or labels.sum() == len(labels):
        raise MediaDcrError.from_safe("The seed audience is too small or holds every user")
    rng = np.random.default_rng(SEED)
    test = rng.random(len(labels)) < TEST_SHARE
    x = table[features].to_numpy(dtype=float)
    if len(set(labels[~test])) < 2:
        raise MediaDcrError.from_safe("The seed audience is too small or holds every user")
    scores = _scores(_model(model_type, working_dir), x[~test], labels[~test], x)
    return scores, labels, test


def score_users(output_dir: str, ss: SparkSession, seed_audience_path: str, training_data_dir_path: str,
                model_evaluation_config: Optional[ModelEvaluationConfig] = None,
                model_types: Sequence[ModelType] = (ModelType.XGB,), store_scored_users: bool = True) -> int:
    """Learns the seed audience with the first model type and writes "scored_users.parquet"
    (user_id, score, is_seed, is_test_seed: a held-out seed user) and the model's quality."""
    table, features = _training_table(training_data_dir_path)
    try:
        seed = set(pq.read_table(seed_audience_path, columns=["user_id"]).column("user_id").to_pylist())
    except (OSError, ValueError, KeyError):
        raise MediaDcrError.from_safe("The seed audience user list has not been created") from None
    model_type = ModelType(model_types[0])
    scores, labels, test = _learn(table, features, seed, model_type, output_dir)
    if store_scored_users:
        scored = pd.DataFrame({"user_id": table["user_id"], "score": scores, "is_seed": labels == 1,
                               "is_test_seed": (labels == 1) & test})
        scored.to_parquet(os.path.join(output_dir, SCORED_USERS), index=False)
        # Lookalike audiences are built from these scores only for the seed they were scored for.
        record_scored_seed(seed_audience_path, output_dir)
    evaluations = (model_evaluation_config.post_scope_merge if model_evaluation_config else [])
    quality = calculate_quality_for_model(labels[test], scores[test], evaluations, None)
    with open(os.path.join(output_dir, MODEL_QUALITY), "w") as target:
        json.dump({model_type.value: dict(quality)}, target)
    get_logger().info("Scored %d users with %s", len(scores), model_type.value)
    return len(scores)


def score_users_for_model_evaluation(output_dir: str, ss: SparkSession, overlap_dir: str, training_data_dir_path: str,
                                     model_evaluation_config: Optional[ModelEvaluationConfig] = None,
                                     model_types: Sequence[ModelType] = (ModelType.XGB,)) -> Dict[str, dict]:
    """Learns every audience type of the overlap with every model type and writes the quality
    of each ("model_quality.json": model type, then audience type, then evaluation)."""
    table, features = _training_table(training_data_dir_path)
    try:
        overlap = pq.read_table(os.path.join(overlap_dir, "overlap.parquet"),
                                columns=["user_id", "audience_type"]).to_pandas()
    except (OSError, ValueError, KeyError):
        raise MediaDcrError.from_safe("The overlap has not been computed") from None
    evaluations = (model_evaluation_config.post_scope_merge if model_evaluation_config
                   else [ModelEvaluationRocCurve()])
    report: Dict[str, dict] = {}
    for model_type in (ModelType(m) for m in model_types):
        report[model_type.value] = {}
        for audience_type, group in sorted(overlap.groupby("audience_type"), key=lambda item: item[0]):
            scores, labels, test = _learn(table, features, set(group["user_id"]), model_type, output_dir)
            report[model_type.value][audience_type] = dict(
                calculate_quality_for_model(labels[test], scores[test], evaluations, None))
    with open(os.path.join(output_dir, MODEL_QUALITY), "w") as target:
        json.dump(report, target)
    return report


def retrieve_model_quality_report(output_dir: str, eval_dir: str) -> dict:
    """Copies the model quality that the evaluation left in `eval_dir`."""
    try:
        with open(os.path.join(eval_dir, MODEL_QUALITY)) as source:
            report = json.load(source)
    except (OSError, ValueError):
        raise MediaDcrError.from_safe("No model performance report found in result of score_users") from None
    with open(os.path.join(output_dir, MODEL_QUALITY), "w") as target:
        json.dump(report, target)
    return report
