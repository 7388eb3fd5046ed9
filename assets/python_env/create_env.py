"""Builds the room's Python environment from the mounted requirements file.

Installs the requirements into a virtual environment that also sees the
image's packages, publishes the environment as one zstd-compressed tar archive
and writes an installation report. PVL_SANDBOX_ROOT stays unset on the worker;
test sandboxes map the root to a temporary folder.

Runs in one container root never meet. The environment is built at the one path its files
name (`/scratch/custom_environment`, where the activation unpacks it), so runs take turns
there, each holding a lock on it while it builds (a run killed mid-build leaves its lock to
the kernel and its folder to the next run, which removes it first); every other file of a run
is its own (its shell script and package list in a temporary folder of its own, its archive
in a scratch folder of its own), and its outputs are renamed into place when it succeeds.
"""
import contextlib
import fcntl
import json
import os
import re
import subprocess
import sys

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
TMP_DIR = ROOT + "/tmp"
SCRATCH_DIR = ROOT + "/scratch"
# Where the environment is built, and the lock a run holds while it builds there.
BUILD_PATH = SCRATCH_DIR + "/custom_environment"
BUILD_LOCK_PATH = BUILD_PATH + ".lock"
REPORT_PATH = ROOT + "/output/report.json"
ARCHIVE_PATH = ROOT + "/output/custom_environment.tar.zst"

CREATE_ENV_SCRIPT = r"""set -euo pipefail

root="${PVL_SANDBOX_ROOT:-}"
root_q=$(printf '%q' "$root")
# The run's own folders: temporary (the package list), scratch (the archive until it is moved
# to the run's staged output name, the third argument).
tmp="$1"; scratch_q=$(printf '%q' "$2"); archive_q=$(printf '%q' "$3")

time_execution() {
  local label="$1" command="$2" start
  echo "Starting '$label'"
  start=$(date +%s)
  echo "Running $command"
  eval "$command"
  echo "Completed in $(( $(date +%s) - start )) seconds"
}

# Puts the sorted, distinct folders of the files matching a pattern in front
# of a search-path variable. Entries are joined without empty elements, which
# a search path would read as the current folder.
prepend_dirs_of_matches() {
  local variable="$1" pattern="$2" joined="" dir
  local -a matches=() dirs=()
  mapfile -t matches < <(compgen -G "$pattern" || true)
  [ "${#matches[@]}" -gt 0 ] || return 0
  mapfile -t dirs < <(for match in "${matches[@]}"; do dirname -- "$match"; done | sort -u)
  for dir in "${dirs[@]}"; do joined+="$dir:"; done
  if [ -n "${!variable:-}" ]; then
    export "$variable=$joined${!variable}"
  else
    export "$variable=${joined%:}"
  fi
}

prepend_dirs_of_matches PATH "$root/nix/store/*git*/bin/*"
prepend_dirs_of_matches PATH "$root/nix/store/*zstd*/bin/*"
prepend_dirs_of_matches LD_LIBRARY_PATH "$root/nix/store/*zlib*/lib/libz.so"
prepend_dirs_of_matches LD_LIBRARY_PATH "$root/nix/store/*gcc*/lib/libstdc++.so"
PYTHONPATH=$(python3 -c 'import sys; print(sys.path[-1])')
export PYTHONPATH

python -m venv --system-site-packages "$root/scratch/custom_environment"
# shellcheck disable=SC1091
source "$root/scratch/custom_environment/bin/activate"

time_execution "pip install requirements" "pip install -r $root_q/input/requirements.txt"
pip list --format=json > "$tmp/pip_list.json"
time_execution "compress virtual environment" "tar -cf - -C $root_q/scratch custom_environment | zstd -19 -T0 -o $scratch_q/custom_environment.tar.zst"
time_execution "move environment to output" "mv $scratch_q/custom_environment.tar.zst $archive_q"
"""

# user:password@ (or token@) in front of a host in any URL, as pip prints
# index URLs taken from the requirements file or the worker's configuration.
_URL_CREDENTIALS = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.\-]*://)[^/\s@]+@")


def redact_credentials(text):
    """Replaces the credentials of every URL in the text by ****."""
    return _URL_CREDENTIALS.sub(r"\g<scheme>****@", text)


#@splice run_locks.py
#@splice published_sets.py
#@splice run_scratch.py
#@splice io_causes.py


@contextlib.contextmanager
def build_turn():
    """Holds this run's turn at the build path: an exclusive lock on its lock file, waited for
    while another run builds (the kernel drops a lock whose run ends, however it ends). The
    build folder a run before left (killed mid-build) is removed first, and the run's own when
    its turn ends; the lock file goes before the lock is dropped, and a lock taken on a file
    that another run removed meanwhile is taken again on the file now there."""
    _os.makedirs(SCRATCH_DIR, exist_ok=True)
    while True:
        descriptor = _os.open(BUILD_LOCK_PATH, _os.O_WRONLY | _os.O_CREAT | _os.O_CLOEXEC, 0o600)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        try:
            held, named = _os.fstat(descriptor), _os.stat(BUILD_LOCK_PATH)
            if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
                break
        except FileNotFoundError:
            pass
        _os.close(descriptor)
    try:
        remove_left(BUILD_PATH)
        yield
    finally:
        remove_left(BUILD_PATH)
        _os.remove(BUILD_LOCK_PATH)
        _os.close(descriptor)


def main():
    with run_scratch(TMP_DIR) as tmp, run_scratch(SCRATCH_DIR) as scratch, \
            staged_files([REPORT_PATH, ARCHIVE_PATH]) as (report_path, archive_path):
        script_path = os.path.join(tmp, "create_env.sh")
        with open(script_path, "w") as script_file:
            script_file.write(CREATE_ENV_SCRIPT)
        with build_turn():
            result = subprocess.run(["bash", script_path, tmp, scratch, archive_path], capture_output=True)
        stdout = redact_credentials(result.stdout.decode("utf-8", errors="replace"))
        stderr = redact_credentials(result.stderr.decode("utf-8", errors="replace"))
        if result.returncode != 0:
            raise RuntimeError("Environment creation failed, out=" + stdout + " err=" + stderr)
        with open(os.path.join(tmp, "pip_list.json")) as pip_list_file:
            pip_list = json.load(pip_list_file)
        report = {
            "create_env_stdout_log": stdout,
            "create_env_stderr_log": stderr,
            "pip_list": pip_list,
        }
        with open(report_path, "w") as report_file:
            json.dump(report, report_file)


def run():
    """Runs `main`; a read or write of the disk that fails (a full scratch or output folder) ends
    the run in one line that says what failed, never a traceback that names the run's paths."""
    try:
        main()
    except OSError as error:
        cause = IO_CAUSES.get(error.errno, "a file operation failed")
        print(f"The environment creation failed: {cause}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    run()
