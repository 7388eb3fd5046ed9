"""The keys by which the configured lookalike computes (v1 and v3 revisions) rank held-out users
of equal score (`tie_keys`): each scope's evaluation by the seed's upload key, the scope and the
purpose of the scope's ranking (its lists rank the scope's users by that one key); the evaluation
after the merge by the upload key, the merge's scope part (none where several scopes merge) and
that purpose. A ranking of held-out users by their rows, or keyed without a part, ranks a tied
block otherwise. The fixture's users hold four distinct embeddings, so the held-out users of
each scope tie in large blocks."""
import sys

import numpy as np
import pandas as pd
import pytest

from lookalike_sandbox import REPO, import_revision, purge_package, write_scopes

sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
from tie_keys import TieKeys  # noqa: E402

SCOPES = ("app", "web")
UPLOAD = "5eed" * 16


@pytest.mark.parametrize("revision", ["compute-v1", "compute-v3"])
def test_held_out_rankings_take_every_part_of_their_key(tmp_path, monkeypatch, revision):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d" * 8)
    rng = np.random.default_rng(11)
    users = [f"u{i:05d}" for i in range(2400)]
    label = (rng.random(len(users)) < 0.5).astype(int)
    write_scopes(tmp_path, {scope: pd.DataFrame({
        "user_id": users, "matchable": 1, "at_0": label,
        "e0": np.where(rng.random(len(users)) < 0.8, label, 1 - label), "e1": rng.integers(0, 2, len(users))})
        for scope in SCOPES}, len(users), requests={"type_0": UPLOAD})
    kx = import_revision(revision, tmp_path / "pkg")
    try:
        score_users, models = sys.modules["kx_media_dcr.score_users"], sys.modules["kx_media_dcr.models"]
        monkeypatch.setattr(kx.score_users.__globals__["train_model"], "__defaults__", (("LOGIT",),))
        ties, keys = TieKeys(monkeypatch), {}

        def context(name):
            def of(arguments):
                keys[name] = (arguments["noise"].secret, arguments["request"])
                return arguments.get("scope", "merged")
            return of

        ties.context(score_users, "_pre_merge_quality", context("scopes"))
        ties.context(score_users, "_post_merge_quality", context("merged"))
        ties.consumer(models, "published_points")
        evaluation = kx.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=["ROC_CURVE"],
                                                                     post_scope_merge=["ROC_CURVE"])
        kx.score_users(output_dir=str(tmp_path), training_data_dir_path=str(tmp_path),
                       model_evaluation_config=evaluation)
        (secret, request), purpose = keys["scopes"], ("purpose", score_users.RANKING)
        assert keys["merged"] == (secret, request) and request is not None
        ties.check(secret, {**{scope: (request, [("scope", scope), purpose]) for scope in SCOPES},
                            "merged": (request, [("scope", None), purpose])})
    finally:
        purge_package()
