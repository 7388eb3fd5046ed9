"""Builds the room's Python environment from the mounted requirements file.

Installs the requirements into a virtual environment that also sees the
image's packages, publishes the environment as one zstd-compressed tar archive
and writes an installation report. PVL_SANDBOX_ROOT stays unset on the worker;
test sandboxes map the root to a temporary folder.
"""
import json
import os
import re
import subprocess

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
SHELL_SCRIPT_PATH = ROOT + "/tmp/create_env.sh"
PIP_LIST_PATH = ROOT + "/tmp/pip_list.json"
REPORT_PATH = ROOT + "/output/report.json"

CREATE_ENV_SCRIPT = r"""set -euo pipefail

root="${PVL_SANDBOX_ROOT:-}"
root_q=$(printf '%q' "$root")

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
pip list --format=json > "$root/tmp/pip_list.json"
time_execution "compress virtual environment" "tar -cf - -C $root_q/scratch custom_environment | zstd -19 -T0 -o $root_q/scratch/custom_environment.tar.zst"
time_execution "move environment to output" "mv $root_q/scratch/custom_environment.tar.zst $root_q/output"
"""

# user:password@ (or token@) in front of a host in any URL, as pip prints
# index URLs taken from the requirements file or the worker's configuration.
_URL_CREDENTIALS = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.\-]*://)[^/\s@]+@")


def redact_credentials(text):
    """Replaces the credentials of every URL in the text by ****."""
    return _URL_CREDENTIALS.sub(r"\g<scheme>****@", text)


def main():
    with open(SHELL_SCRIPT_PATH, "w") as script_file:
        script_file.write(CREATE_ENV_SCRIPT)
    result = subprocess.run(["bash", SHELL_SCRIPT_PATH], capture_output=True)
    stdout = redact_credentials(result.stdout.decode("utf-8", errors="replace"))
    stderr = redact_credentials(result.stderr.decode("utf-8", errors="replace"))
    if result.returncode != 0:
        raise RuntimeError("Environment creation failed, out=" + stdout + " err=" + stderr)
    with open(PIP_LIST_PATH) as pip_list_file:
        pip_list = json.load(pip_list_file)
    report = {
        "create_env_stdout_log": stdout,
        "create_env_stderr_log": stderr,
        "pip_list": pip_list,
    }
    with open(REPORT_PATH, "w") as report_file:
        json.dump(report, report_file)


if __name__ == "__main__":
    main()
