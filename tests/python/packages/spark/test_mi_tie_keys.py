"""The keys by which the Spark media insights packages (v4 and v5 archives) rank held-out users of
equal score (`tie_keys`): each scope's evaluation by the type's upload key, the model type, the
purpose and the scope; the evaluation after the merge by the upload key, the model type and the
purpose. A scope's ranking keyed without its scope ties as every other scope's does, and the
held-out ranking keyed without its purpose as the audience list's. The fixture's users hold four
distinct embeddings, so each scope's held-out users tie in large blocks."""
import importlib
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from media_rooms import training_table
from sandbox import ARCHIVES, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from tie_keys import TieKeys  # noqa: E402

ARCHIVE = {v: ARCHIVES / "media_insights" / f"kx_media_dcr_{v}.tar.gz" for v in ("v4", "v5")}
SCOPES = ("app", "web")
SECRET = bytes.fromhex("0a1b2c3d" * 8)


def _tied_scopes(tmp_path, score_users, n=1200):
    """n users in both scopes, a third of them seed users, each of two 0/1 embedding values (the
    first a noisy copy of the label): four distinct rows, so four distinct scores a scope."""
    rng = np.random.default_rng(7)
    label = (rng.random(n) < 0.35).astype(int)
    frames = [pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": scope, "matchable": 1, "at_0": label,
                            "e0": np.where(rng.random(n) < 0.8, label, 1 - label).astype(float),
                            "e1": rng.integers(0, 2, n).astype(float)}) for scope in SCOPES]
    frame = pd.concat(frames)
    path = tmp_path / "training.parquet"
    frame.drop(columns=["at_0"]).to_parquet(path, index=False)
    return training_table(score_users, path, frame)


@pytest.mark.parametrize("version", sorted(ARCHIVE))
def test_held_out_rankings_take_every_part_of_their_key(version, tmp_path, monkeypatch):
    with imported_package(ARCHIVE[version], tmp_path / "pkg"):
        score_users = importlib.import_module("kx_media_dcr.score_users")
        privacy = importlib.import_module("kx_media_dcr.privacy")
        config = importlib.import_module("kx_media_dcr.model_quality").ModelEvaluationConfig.from_json(
            {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]})
        # A type's request key, as the scoring takes it from the upload.
        upload_key = privacy.RequestKey(bytes.fromhex("5eed" * 16), "shoes")
        ties = TieKeys(monkeypatch)
        # A type's evaluation is where its rankings are measured.
        evaluation = importlib.import_module("kx_media_dcr.type_evaluation")
        ties.consumer(evaluation, "calculate_quality_for_model")
        scope_keys = {privacy.RequestKey(upload_key, "scope", scope).key(): scope for scope in SCOPES}
        ties.context(evaluation, "_evaluate", lambda arguments: scope_keys.get(
            arguments["ranking"].key.key() if isinstance(arguments["ranking"].key, privacy.RequestKey) else None,
            "merged"))
        noise = privacy.FigureNoise(secret=SECRET)
        model = score_users.ModelType.LOGIT
        result = score_users.score_audience_type(_tied_scopes(tmp_path, score_users), list(SCOPES), "at_0",
                                                 ["e0", "e1"], model, config, noise, upload_key)
        assert result is not None
        parts = [("model type", model.value), ("purpose", score_users.EVALUATION_MODEL)]
        ties.check(noise.secret, {**{scope: (upload_key, [*parts, ("scope", scope)]) for scope in SCOPES},
                                  "merged": (upload_key, parts)})
