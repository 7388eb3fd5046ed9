import importlib.util
import sys
from pathlib import Path

SPARK_SUITE = Path(__file__).resolve().parents[1] / "spark"
sys.path.insert(0, str(SPARK_SUITE))

# The Spark suite's one shared session, so every script run here reuses it.
_spec = importlib.util.spec_from_file_location("spark_suite_conftest", SPARK_SUITE / "conftest.py")
_suite = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_suite)
spark = _suite.spark


def _put_api_on_path() -> None:
    """The result models as rooms get them: unpacked from the committed archive."""
    import tarfile
    import tempfile

    target = tempfile.mkdtemp(prefix="kx_api_")
    with tarfile.open(Path(__file__).resolve().parents[4] / "assets" / "archives" / "data_lab" /
                      "kx_media_dcr_api.tar.gz") as tar:
        tar.extractall(target, filter="data")
    sys.path.insert(0, target)


_put_api_on_path()
