"""Exact bytes of the fixed texts placed into rooms, and the asset folders' contents."""
import pytest

from conftest import PYTHON_ENV_ASSETS, VALIDATION_ASSETS

REQUIREMENT_TEXTS = [
    ("requirements_v8.txt", b"kx_validation==0.1.1-rc2\n"),
    ("requirements_v9.txt", b"kx_validation==0.1.2\n"),
    ("requirements_v10.txt", b"kx_validation==0.1.3"),
    ("requirements_v11.txt", b"kx_validation==0.1.4"),
    ("requirements_v12.txt", b"kx_validation==0.1.5\n"),
    ("requirements_v13.txt", b"kx_validation==0.1.7\n"),
    ("requirements_v14.txt", b"kx_validation==0.1.8\n"),
    ("requirements_v15.txt", b"kx_validation==0.2.1\n"),
]


@pytest.mark.parametrize("file_name, expected", REQUIREMENT_TEXTS)
def test_requirement_text_is_exact(file_name, expected):
    assert (VALIDATION_ASSETS / file_name).read_bytes() == expected


@pytest.mark.parametrize(
    "file_name, size", [("requirements_v8.txt", 25), ("requirements_v10.txt", 20), ("requirements_v11.txt", 20),
                        ("requirements_v15.txt", 21)]
)
def test_requirement_text_sizes(file_name, size):
    assert len((VALIDATION_ASSETS / file_name).read_bytes()) == size


def test_asset_folders_hold_only_the_assets():
    # Everything under assets/ is embedded into the module.
    assert sorted(p.name for p in VALIDATION_ASSETS.iterdir()) == sorted(
        ["check.py", "run_validation.py", "driver_v2.py", "driver_v4.py", "driver_v5.py", "driver_v6.py"]
        + [name for name, _ in REQUIREMENT_TEXTS]
    )
    assert sorted(p.name for p in PYTHON_ENV_ASSETS.iterdir()) == ["activate_env.sh", "create_env.py"]


@pytest.mark.parametrize("path", sorted(VALIDATION_ASSETS.glob("*")) + sorted(PYTHON_ENV_ASSETS.glob("*")),
                         ids=lambda p: p.name)
def test_assets_are_utf8_text_ending_in_a_line_feed_or_exact(path):
    data = path.read_bytes()
    data.decode("utf-8")
    if not path.name.startswith("requirements_"):
        assert data.endswith(b"\n") and b"\r" not in data
