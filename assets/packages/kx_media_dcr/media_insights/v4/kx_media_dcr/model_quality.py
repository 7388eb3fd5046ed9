# The Spark rooms' evaluations: the ROC curve also tells the test set's size, the Jaccard
# scores are sklearn's per threshold, and an evaluation that needs embeddings the features
# lack is reported as not computed rather than left out.
from sklearn.metrics import jaccard_score

NO_EMBEDDINGS = "The features hold no embeddings"


class ModelEvaluationRocCurve(ModelEvaluationRocCurve):
    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray],
                 ties: np.ndarray) -> Dict[str, Any]:
        result = super().evaluate(y_true, y_score, features, ties)
        result.update(test_set_size=int(len(y_true)), test_set_positive_examples_size=int(np.sum(y_true)))
        return result


class ModelEvaluationJaccard(ModelEvaluationJaccard):
    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray],
                 ties: Optional[np.ndarray] = None) -> Dict[str, Any]:
        scores = []
        for step in range(101):
            threshold = step / 100
            predicted = (y_score > threshold).astype(int)
            score = jaccard_score(y_true, predicted, zero_division=0.0)
            scores.append({"score": float(score), "threshold": threshold})
        return {"scores": scores}


class ModelEvaluationDistanceToEmbedding(ModelEvaluationDistanceToEmbedding):
    @staticmethod
    def not_computed() -> Dict[str, Any]:
        """The result when the features hold no embeddings: no samples, and a reason that tells
        it apart from a run that had embeddings but no rows."""
        return {"rolling_full": [], "rolling_hundred": [], "not_computed": NO_EMBEDDINGS}


EVALUATIONS = {
    ModelEvaluationType.ROC_CURVE.value: ModelEvaluationRocCurve,
    ModelEvaluationType.DISTANCE_TO_EMBEDDING.value: ModelEvaluationDistanceToEmbedding,
    ModelEvaluationType.JACCARD.value: ModelEvaluationJaccard,
}


def calculate_quality_for_model(y_test: np.ndarray, y_pred: np.ndarray, evaluations: Sequence[Any],
                                X: Optional[np.ndarray], ties: np.ndarray) -> List[Tuple[str, Dict[str, Any]]]:
    """Runs the evaluations, users of equal score ranked by their drawn tie keys `ties`; one that
    needs embeddings when X holds none is reported as not computed."""
    results = []
    for evaluation in evaluations:
        if evaluation.needs_embeddings and (X is None or X.ndim < 2 or X.shape[1] == 0):
            results.append((evaluation.name, {"data": evaluation.not_computed()}))
            continue
        results.append((evaluation.name, {"data": evaluation.evaluate(np.asarray(y_test), np.asarray(y_pred), X,
                                                                      np.asarray(ties))}))
    return results
