"""The model-quality report of the scoring, as the room shows it."""
import json
import os

from .score_users import MODEL_QUALITY_REPORT_FILE

__all__ = ["retrieve_model_quality_report"]


def retrieve_model_quality_report(output_dir: str, scored_users_dir: str) -> None:
    """Copies the scoring's "model_quality_report.json" to `output_dir`; without
    one (no model evaluation was asked for) the report lists no audience."""
    source = os.path.join(scored_users_dir, MODEL_QUALITY_REPORT_FILE)
    report = {"audiences": []}
    if os.path.exists(source) and os.path.getsize(source) > 0:
        with open(source) as f:
            report = json.load(f)
    with open(os.path.join(output_dir, MODEL_QUALITY_REPORT_FILE), "w") as f:
        json.dump(report, f, separators=(",", ":"))
