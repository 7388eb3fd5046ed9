"""Shared helpers for running the validation drivers as their nodes do."""
from conftest import VALIDATION_ASSETS
from script_assets import script_bytes


def driver_command(output="/output/dataset.csv", force_spark=False):
    command = [
        "python", "/input/run_validation.py",
        "--input", "/input/input_data",
        "--config", "/input/validation_config",
        "--bin", "/bin/validate",
        "--output", output,
        "--report", "/output/validation-report.json",
        "--types", "/output/types",
    ]
    return command + (["--force-spark"] if force_spark else [])


def run_driver(sandbox, driver, config, data, output="/output/dataset.csv", force_spark=False, env=None, spark=None):
    """The driver's run as its node's program; given `spark`, this process's session, the driver
    runs in this process through it (`Sandbox.run_here`) instead of starting a Spark of its own."""
    sandbox.mount_file("run_validation.py", script_bytes(VALIDATION_ASSETS / driver))
    sandbox.mount_file("validation_config", config)
    sandbox.mount_file("input_data", data)
    if spark is not None:
        return sandbox.run_here(driver_command(output, force_spark), spark, env)
    return sandbox.run(driver_command(output, force_spark), env)


def left_behind(sandbox):
    """What a run left in the root's scratch and temporary folders (a run's own folders gone)."""
    return sorted(str(path.relative_to(sandbox.root)) for folder in ("/scratch", "/tmp")
                  for path in sandbox.path(folder).rglob("*"))
