"""Environment creation and activation scripts, run for real.

pip installs the exact requirement text of a room from a wheel of the
validation package's stand-in, found through pip's own find-links setting,
as a worker finds its packages through its own pip configuration.
"""
import base64
import hashlib
import importlib.util
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import FIXTURES, PYTHON_ENV_ASSETS, STAND_INS, VALIDATION_ASSETS, validation_config
from script_assets import script_bytes

CREATE_COMMAND = ["python", "/input/env_creation.py"]


def build_stand_in_wheel(folder):
    """A minimal wheel of the stand-in validation package, version 0.1.8."""
    files = {
        "kx_validation/__init__.py": (STAND_INS / "python/kx_validation/__init__.py").read_bytes(),
        "stand_in_checks.py": (STAND_INS / "python/stand_in_checks.py").read_bytes(),
        "kx_validation-0.1.8.dist-info/METADATA": b"Metadata-Version: 2.1\nName: kx_validation\nVersion: 0.1.8\n",
        "kx_validation-0.1.8.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append("kx_validation-0.1.8.dist-info/RECORD,,")
    files["kx_validation-0.1.8.dist-info/RECORD"] = ("\n".join(record) + "\n").encode()
    path = folder / "kx_validation-0.1.8-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    return path


def offline_pip(folder):
    return {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(folder), "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PYTHONPATH": ""}


def create_environment(sandbox, requirements, env):
    sandbox.mount_file("env_creation.py", script_bytes(PYTHON_ENV_ASSETS / "create_env.py"))
    sandbox.mount_file("requirements.txt", requirements)
    return sandbox.run(CREATE_COMMAND, env, timeout=300)


def move_result(sandbox, mount_path):
    """Hands a node's /output to the next node as a mount, as the platform does.

    Each node runs in a fresh container: its /scratch starts empty.
    """
    shutil.rmtree(sandbox.path("/scratch"))
    sandbox.path("/scratch").mkdir()
    target = sandbox.path("/input/" + mount_path)
    target.mkdir(parents=True, exist_ok=True)
    for item in sandbox.path("/output").iterdir():
        item.rename(target / item.name)


def test_environment_runs_the_package_run_script(sandbox, tmp_path):
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    build_stand_in_wheel(wheels)
    # A zstd under the nix store is put in front of PATH by both scripts.
    fake_zstd = sandbox.path("/nix/store/abc-zstd-1.5/bin")
    fake_zstd.mkdir(parents=True)
    (fake_zstd / "zstd").symlink_to(subprocess.check_output(["sh", "-c", "command -v zstd"], text=True).strip())
    env = offline_pip(wheels)
    # A build folder that a run killed mid-build left is no part of the environment.
    left = sandbox.path("/scratch/custom_environment/left-by-a-killed-run")
    left.parent.mkdir(parents=True)
    left.write_text("x")

    result = create_environment(sandbox, (VALIDATION_ASSETS / "requirements_v14.txt").read_bytes(), env)
    assert result.returncode == 0, result.stderr
    members = subprocess.run(f"zstd -dc {sandbox.path('/output/custom_environment.tar.zst')} | tar -tf -",
                             shell=True, capture_output=True, text=True, check=True).stdout.split()
    assert "custom_environment/bin/activate" in members and not [m for m in members if "left-by" in m]
    # Nothing beside the outputs: the build folder, the archive, the script and the package list
    # were the run's own and went with it.
    assert [sorted(p.name for p in sandbox.path(folder).iterdir()) for folder in ("/scratch", "/tmp", "/output")] == [
        [], [], ["custom_environment.tar.zst", "report.json"]]
    report = json.loads(sandbox.path("/output/report.json").read_text())
    assert list(report) == ["create_env_stdout_log", "create_env_stderr_log", "pip_list"]
    assert {"name": "kx_validation", "version": "0.1.8"} in report["pip_list"]
    for label in ("pip install requirements", "compress virtual environment", "move environment to output"):
        assert f"Starting '{label}'" in report["create_env_stdout_log"]
    assert sandbox.path("/output/custom_environment.tar.zst").is_file()
    move_result(sandbox, "custom_environment")

    # The validation node of the package family, wrapped in the environment.
    sandbox.mount_file("env_activation.sh", PYTHON_ENV_ASSETS / "activate_env.sh")
    sandbox.mount_file("run_validation.py", VALIDATION_ASSETS / "run_validation.py")
    columns = [{"name": "email", "formatType": "HASH_SHA256_HEX", "allowNull": False},
               {"formatType": "INTEGER", "allowNull": False}]
    sandbox.mount_file("validation_config", validation_config(columns))
    sandbox.mount_file("input_data", FIXTURES / "hashed.csv")
    sandbox.mount_file("args.json", '{"should_write_parquet":false,"force_spark_validation":false,'
                                    '"should_drop_invalid_rows":false}')
    result = sandbox.run(["bash", "/input/env_activation.sh", "/input/run_validation.py"], env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert sandbox.output_report()["report"]["outcome"] == "PASSED"
    assert sandbox.path("/output/dataset.csv").read_bytes() == (FIXTURES / "hashed.csv").read_bytes()
    for label in ("copy environment to scratch", "decompress environment", "remove compressed environment"):
        assert f"Starting '{label}'" in result.stdout
    assert not sandbox.path("/scratch/custom_environment.tar.zst").exists()

    # The script runs with the environment's interpreter and search paths.
    probe = sandbox.mount_file("probe.py", "import os, sys, kx_validation\n"
                                           "print(sys.prefix)\nprint(os.environ['PATH'])\n"
                                           "print(kx_validation.__file__)\n")
    shutil.rmtree(sandbox.path("/scratch"))
    sandbox.path("/scratch").mkdir()
    result = sandbox.run(["bash", "/input/env_activation.sh", "/input/probe.py"], env)
    assert result.returncode == 0, result.stderr
    prefix, path, package = result.stdout.splitlines()[-3:]
    assert prefix == str(sandbox.path("/scratch/custom_environment"))
    assert path.split(":")[1] == str(fake_zstd) and "" not in path.split(":")
    assert package.startswith(str(sandbox.path("/scratch/custom_environment")))
    assert probe.exists()


def test_failed_installation_fails_with_both_logs_and_no_credentials(sandbox, tmp_path):
    env = offline_pip(tmp_path)
    requirements = "--extra-index-url https://builder:s3cr3t-token@127.0.0.1:9/simple\nkx_validation==9.9.9\n"
    result = create_environment(sandbox, requirements, env)
    assert result.returncode != 0
    assert "Environment creation failed, out=" in result.stderr and " err=" in result.stderr
    assert "kx_validation==9.9.9" in result.stderr
    assert "s3cr3t-token" not in result.stderr
    assert not sandbox.path("/output/report.json").exists()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Looking in indexes: https://user:pa55@host/simple", "Looking in indexes: https://****@host/simple"),
        ("git+https://token@github.example/x.git and http://a:b@c/d", "git+https://****@github.example/x.git and http://****@c/d"),
        ("no credentials: https://host/simple user@example.com", "no credentials: https://host/simple user@example.com"),
    ],
)
def test_credentials_in_urls_are_redacted(text, expected):
    spec = importlib.util.spec_from_file_location("create_env_script", PYTHON_ENV_ASSETS / "create_env.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.redact_credentials(text) == expected


def tar_zst(members):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return subprocess.run(["zstd", "-q", "-c"], input=buffer.getvalue(), capture_output=True, check=True).stdout


def file_member(name, data=b"x"):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info, data


def link_member(name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info, None


@pytest.mark.parametrize(
    "members",
    [
        [file_member("../escaped")],
        [file_member("custom_environment/../../escaped")],
        [file_member("/tmp/escaped-absolute")],
        [link_member("custom_environment/out", "../.."), file_member("custom_environment/out/escaped")],
        [link_member("custom_environment/hard", "/etc/passwd", tarfile.LNKTYPE)],
    ],
    ids=["parent", "nested-parent", "absolute", "write-through-link", "hard-link-outside"],
)
def test_unsafe_environment_archives_are_refused(sandbox, members):
    sandbox.mount_file("env_activation.sh", PYTHON_ENV_ASSETS / "activate_env.sh")
    sandbox.mount_file("custom_environment/custom_environment.tar.zst", tar_zst(members))
    sandbox.mount_file("script.py", "print('ran')\n")
    result = sandbox.run(["bash", "/input/env_activation.sh", "/input/script.py"])
    assert result.returncode != 0
    assert "ran" not in result.stdout
    assert "Refusing" in result.stderr
    assert not (sandbox.root / "escaped").exists() and not sandbox.root.parent.joinpath("escaped").exists()


def test_missing_environment_archive_runs_no_script(sandbox):
    sandbox.mount_file("env_activation.sh", PYTHON_ENV_ASSETS / "activate_env.sh")
    sandbox.mount_file("script.py", "print('ran')\n")
    result = sandbox.run(["bash", "/input/env_activation.sh", "/input/script.py"])
    assert result.returncode != 0 and "ran" not in result.stdout


def test_runs_in_one_root_take_turns_at_the_build_path(sandbox, tmp_path):
    """The environment is built at the one path its files name, so a run waits while another
    run holds that path's lock (it neither builds into nor removes the other's build), and goes
    on when the lock is dropped; the files of its own leave nothing behind."""
    import time

    from concurrent_runs import _HOLDER

    lock = sandbox.path("/scratch/custom_environment.lock")
    holder = subprocess.Popen([sys.executable, "-c", _HOLDER, str(lock)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    build = sandbox.path("/scratch/custom_environment")
    build.mkdir()
    (build / "another-run-builds").write_text("x")
    sandbox.mount_file("env_creation.py", script_bytes(PYTHON_ENV_ASSETS / "create_env.py"))
    sandbox.mount_file("requirements.txt", "kx_validation==9.9.9\n")
    command = [sandbox.map_argument(argument) for argument in CREATE_COMMAND]
    run = subprocess.Popen(command, env={**sandbox.env, **offline_pip(tmp_path)}, cwd=sandbox.root,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    assert run.poll() is None, "the run did not wait for the build path"
    assert (build / "another-run-builds").exists(), "the run touched the build of the run that holds the path"
    holder.stdin.close()
    holder.wait(timeout=10)
    _, err = run.communicate(timeout=120)
    assert run.returncode != 0 and "kx_validation==9.9.9" in err
    assert [sorted(p.name for p in sandbox.path(folder).iterdir()) for folder in ("/scratch", "/tmp", "/output")] == [
        [], [], []]


def test_activations_in_one_root_share_one_environment(sandbox):
    """Runs of an environment's script started together in one root: one unpacks the
    environment, in a folder of its own renamed into place once whole, while no other run uses
    it; the others wait for it and use it as it is (with one fixed unpacking, a run's unpacking
    met the links of another's environment, or wrote over the one another ran from). A later
    run of the same archive unpacks nothing; one of another archive replaces it."""
    def archive(marker):
        activate = b'export PATH="$(dirname -- "${BASH_SOURCE[0]}"):$PATH"\n'
        return tar_zst([file_member("custom_environment/bin/activate", activate),
                        link_member("custom_environment/bin/python", sys.executable),
                        file_member("custom_environment/marker", marker)])

    sandbox.mount_file("env_activation.sh", PYTHON_ENV_ASSETS / "activate_env.sh")
    sandbox.mount_file("custom_environment/custom_environment.tar.zst", archive(b"one"))
    environment = sandbox.path("/scratch/custom_environment")
    sandbox.mount_file("script.py", "import time\ntime.sleep(0.3)\n"
                                    f"print(open({str(environment / 'marker')!r}).read())\n")
    command = [sandbox.map_argument(argument) for argument in ["bash", "/input/env_activation.sh", "/input/script.py"]]

    def started():
        return subprocess.Popen(command, env=sandbox.env, cwd=sandbox.root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    runs = [started() for _ in range(3)]
    outputs = [run.communicate(timeout=60) for run in runs]
    assert [run.returncode for run in runs] == [0, 0, 0], [err[-1500:] for _, err in outputs]
    assert [out.splitlines()[-1] for out, _ in outputs] == ["one"] * 3
    assert sum("Starting 'decompress environment'" in out for out, _ in outputs) == 1
    assert not [path for path in sandbox.path("/scratch").iterdir() if path.name.startswith(".")]

    again = started()
    out, err = again.communicate(timeout=60)
    assert again.returncode == 0 and "decompress environment" not in out and out.splitlines()[-1] == "one", err
    sandbox.mount_file("custom_environment/custom_environment.tar.zst", archive(b"two"))
    other = started()
    out, err = other.communicate(timeout=60)
    assert other.returncode == 0 and "decompress environment" in out and out.splitlines()[-1] == "two", err


# --- an environment trusted only where it is whole ------------------------------------------
def small_environment(marker, extra=()):
    """The archive of a small environment whose script prints its `marker` file."""
    activate = b'export PATH="$(dirname -- "${BASH_SOURCE[0]}"):$PATH"\n'
    return tar_zst([file_member("custom_environment/bin/activate", activate),
                    link_member("custom_environment/bin/python", sys.executable),
                    file_member("custom_environment/marker", marker), *extra])


def _activation(sandbox, marker=b"one", extra=()):
    """The command of an activation of the small environment that prints its marker."""
    sandbox.mount_file("env_activation.sh", PYTHON_ENV_ASSETS / "activate_env.sh")
    sandbox.mount_file("custom_environment/custom_environment.tar.zst", small_environment(marker, extra))
    environment = sandbox.path("/scratch/custom_environment")
    sandbox.mount_file("script.py", f"print(open({str(environment / 'marker')!r}).read())\n")
    return [sandbox.map_argument(argument) for argument in ["bash", "/input/env_activation.sh", "/input/script.py"]]


def _prints(sandbox, command, marker):
    result = subprocess.run(command, env=sandbox.env, cwd=sandbox.root, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.splitlines()[-1] == marker, result.stderr[-2000:]
    return result


def test_an_environment_a_killed_creation_left_is_not_trusted(sandbox, tmp_path):
    """A creation killed while it builds at the environment's path (after an activation left a
    whole environment there) leaves half an environment: the next activation finds no digest in
    it, removes it and unpacks afresh, instead of running its script in the half."""
    from node_kills import killed_at_line

    command = _activation(sandbox)
    _prints(sandbox, command, "one")
    sandbox.mount_file("env_creation.py", script_bytes(PYTHON_ENV_ASSETS / "create_env.py"))
    sandbox.mount_file("requirements.txt", "kx_validation==9.9.9\n")
    build = sandbox.path("/scratch/custom_environment")
    holder = [sandbox.map_argument(argument) for argument in CREATE_COMMAND]
    # The creation is killed once its build has begun at the environment's path: the shell that
    # builds is stopped while pip installs (its build folder, half a virtual environment, left).
    script = ("import subprocess, sys, time\n"
              "p = subprocess.Popen(sys.argv[2:])\n"
              f"while not __import__('os').path.exists({str(build / 'pyvenv.cfg')!r}): time.sleep(0.02)\n"
              "print('building', flush=True)\n"
              "p.wait()\n")
    assert killed_at_line([sys.executable, "-c", script, "-", *holder], "building",
                          env={**sandbox.env, **offline_pip(tmp_path)}, cwd=sandbox.root)
    assert build.is_dir() and not (build / "marker").exists()
    result = _prints(sandbox, command, "one")
    assert "Starting 'decompress environment'" in result.stdout


def test_an_activation_during_a_creation_waits_for_it(sandbox):
    """An activation started while a creation holds the environment's path (its lock held, the
    whole environment an activation left before removed and its half build there) waits, then
    unpacks a whole environment of its own archive, trusting nothing the earlier one left."""
    import time

    from concurrent_runs import _HOLDER

    command = _activation(sandbox)
    _prints(sandbox, command, "one")
    shutil.rmtree(sandbox.path("/scratch/custom_environment"))
    lock = sandbox.path("/scratch/custom_environment.lock")
    holder = subprocess.Popen([sys.executable, "-c", _HOLDER, str(lock)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    (sandbox.path("/scratch/custom_environment/bin")).mkdir(parents=True)
    run = subprocess.Popen(command, env=sandbox.env, cwd=sandbox.root, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    assert run.poll() is None, "the activation did not wait for the creation"
    holder.stdin.close()
    holder.wait(timeout=10)
    out, err = run.communicate(timeout=60)
    assert run.returncode == 0 and out.splitlines()[-1] == "one", err[-2000:]


# Where an activation is killed: at the start of each step of its unpacking.
UNPACKING_STEPS = ["Starting 'make the unpacking folder'", "Starting 'copy environment to scratch'",
                   "Starting 'decompress environment'", "Starting 'remove compressed environment'",
                   "Starting 'mark the environment whole'"]


def test_an_activation_killed_at_any_step_leaves_nothing_trusted(sandbox):
    """An activation killed at any step of its unpacking (`node_kills.killed_at_line`), over the
    whole environment of another archive: the next activation runs its script in a whole
    environment of its own archive, and no unpacking folder is left."""
    from node_kills import killed_at_line

    _prints(sandbox, _activation(sandbox, b"one"), "one")
    for number, step in enumerate(UNPACKING_STEPS):
        marker = b"two" if number % 2 == 0 else b"one"  # each time another archive than the one in place
        command = _activation(sandbox, marker)
        assert killed_at_line(command, step, env=sandbox.env, cwd=sandbox.root), step
        _prints(sandbox, command, marker.decode())
        assert not [path for path in sandbox.path("/scratch").iterdir() if path.name.startswith(".")], step


# A scratch that takes no more (writes past a file size limit fail, as on a full disk): the
# archive's copy fails, or an unpacked member's write does.
FULL_SCRATCH = [("archive", [file_member("custom_environment/filler", os.urandom(96 * 1024))]),
                ("member", [file_member("custom_environment/filler", bytes(1024 * 1024))])]


@pytest.mark.parametrize("where,extra", FULL_SCRATCH, ids=[case[0] for case in FULL_SCRATCH])
def test_an_activation_over_a_full_scratch_fails_in_one_line(sandbox, where, extra):
    from write_limits import limited_child

    command = _activation(sandbox, b"one", extra)
    result = subprocess.run(command, env=sandbox.env, cwd=sandbox.root, capture_output=True, text=True,
                            timeout=60, preexec_fn=limited_child(64 * 1024))
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr[-2000:]
    assert result.stderr.splitlines() == ["The environment could not be unpacked: a file size limit was reached"]
    assert "one" not in result.stdout


def test_a_creation_over_a_full_scratch_fails_in_one_line(sandbox, tmp_path):
    from write_limits import limited_child

    sandbox.mount_file("env_creation.py", script_bytes(PYTHON_ENV_ASSETS / "create_env.py"))
    sandbox.mount_file("requirements.txt", "kx_validation==9.9.9\n")
    result = subprocess.run([sandbox.map_argument(argument) for argument in CREATE_COMMAND],
                            env={**sandbox.env, **offline_pip(tmp_path)}, cwd=sandbox.root, capture_output=True,
                            text=True, timeout=60, preexec_fn=limited_child(1024))
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr[-2000:]
    assert result.stderr.splitlines() == ["The environment creation failed: a file size limit was reached"]
    assert [sorted(p.name for p in sandbox.path(folder).iterdir()) for folder in ("/scratch", "/tmp", "/output")] == [
        [], [], []]
