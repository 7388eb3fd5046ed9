import sys
from pathlib import Path

SPARK_SUITE = Path(__file__).resolve().parents[1] / "spark"
sys.path.insert(0, str(SPARK_SUITE))


def _put_api_on_path() -> None:
    """The result models as rooms get them: unpacked from the committed archive."""
    import atexit
    import shutil
    import tarfile
    import tempfile

    target = tempfile.mkdtemp(prefix="kx_api_")
    # Its modules are imported on demand while the tests run: the folder goes at exit.
    atexit.register(shutil.rmtree, target, True)
    with tarfile.open(Path(__file__).resolve().parents[4] / "assets" / "archives" / "data_lab" /
                      "kx_media_dcr_api.tar.gz") as tar:
        tar.extractall(target, filter="data")
    sys.path.insert(0, target)


_put_api_on_path()
