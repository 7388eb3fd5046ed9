#!/usr/bin/env bash
# Unpacks the room's Python environment into /scratch (where runs in one root share it, see
# below) and runs the script named by the first argument with the environment's interpreter.
# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to
# a temporary folder.
set -euo pipefail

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

if [ "$#" -lt 1 ]; then
  echo "Usage: env_activation.sh SCRIPT [ARGUMENT...]" >&2
  exit 2
fi

# Extracts a tar stream from standard input into a folder, refusing members
# that would land outside it (absolute or parent paths, writes through links),
# device files and hard links to outside; set-id bits are dropped.
safe_extract() {
  python3 -c '
import errno, os, sys, tarfile

destination = os.path.realpath(sys.argv[1])

def inside(path):
    return path == destination or path.startswith(destination + os.sep)

# A write of the disk that fails is told by its cause, in one line.
CAUSES = {errno.ENOSPC: "no space left on the device", errno.EDQUOT: "the disk quota was exceeded",
          errno.EFBIG: "a file size limit was reached", errno.EIO: "a read or write of the disk failed"}

def extract_all(archive):
    for member in archive:
        name = member.name
        if os.path.isabs(name) or ".." in name.split("/"):
            sys.exit("Refusing unsafe archive member path")
        if not (member.isreg() or member.isdir() or member.issym() or member.islnk()):
            sys.exit("Refusing archive member that is not a file, folder or link")
        target = os.path.join(destination, name)
        if not inside(os.path.realpath(os.path.dirname(target))) or os.path.islink(target):
            sys.exit("Refusing archive member that would be written through a link: " + name)
        if member.islnk() and not inside(os.path.realpath(os.path.join(destination, member.linkname))):
            sys.exit("Refusing hard link that points outside the environment")
        member.mode &= 0o777 & ~0o022 if not member.issym() else 0o777
        if hasattr(tarfile, "tar_filter"):
            archive.extract(member, destination, filter="tar")
        else:
            archive.extract(member, destination)

try:
    with tarfile.open(fileobj=sys.stdin.buffer, mode="r|") as archive:
        extract_all(archive)
except OSError as error:
    sys.exit("The environment could not be unpacked: " + CAUSES.get(error.errno, "a read or write of the disk failed"))
except tarfile.TarError:
    sys.exit("The environment could not be unpacked: the archive is damaged")
' "$1"
}

# Runs in one container root share the environment: it lives at the one path its files name
# ("custom_environment" in the scratch folder), where the environment's creation builds it too.
# Both hold a lock on "custom_environment.lock": a run of a script shares it for as long as its
# script runs (the lock is the shell's descriptor, which the script keeps); unpacking, and the
# creation's build, hold it alone. A run trusts what stands there only under its shared lock,
# and only where it is whole: unpacked from the same archive, the archive's digest written
# inside it last, after every member, before it was renamed into place from a folder of the
# unpacking run's own (a build, or a run killed while unpacking, leaves no digest, so what it
# left is removed and unpacked afresh). Otherwise the run takes the lock alone (waiting for
# the runs that use the environment, or the creation that builds there, to end), unpacks, and
# looks again under its shared lock. The kernel drops a run's lock however it ends; a folder a
# killed run was unpacking into is removed by the next run that unpacks. A step that fails
# (a full scratch, an archive that is refused) ends the run in one line that says why.
scratch="$root/scratch"
environment="$scratch/custom_environment"
lock_file="$scratch/custom_environment.lock"
digest_file="$environment/.unpacked-from"
archive="$root/input/custom_environment/custom_environment.tar.zst"
archive_q=$(printf '%q' "$archive")
exec 3>&1

refuse() {
  echo "The environment could not be unpacked: $1" >&2
  exit 1
}

# What failed, from a step's error text: the cause of a failed write of the disk.
cause_of() {
  case "$1" in
    *"No space left on device"*) echo "no space left on the device" ;;
    *"Disk quota exceeded"*) echo "the disk quota was exceeded" ;;
    *"File too large"*) echo "a file size limit was reached" ;;
    *) echo "a read or write of the disk failed" ;;
  esac
}

# Runs a step as time_execution does; where it fails, its own refusal (a line of the extraction's)
# or the cause of its failure is the run's one line, never the tools' own texts.
unpacking_step() {
  local label="$1" command="$2" start errors line
  echo "Starting '$label'"
  start=$(date +%s)
  echo "Running $command"
  if ! errors=$( { eval "$command"; } 2>&1 >&3 ); then
    line=$(printf '%s\n' "$errors" | grep -m1 -e '^Refusing' -e '^The environment could not be unpacked' || true)
    if [ -n "$line" ]; then
      echo "$line" >&2
      exit 1
    fi
    refuse "$(cause_of "$errors")"
  fi
  echo "Completed in $(( $(date +%s) - start )) seconds"
}

# Takes this run's lock ($1: LOCK_SH or LOCK_EX) on the lock file, on descriptor 9 (a lock the
# run held before is dropped first); a lock taken on a file that another run removed meanwhile
# is taken again on the file now there.
take_lock() {
  local errors
  while true; do
    if ! errors=$( { exec 9<>"$lock_file"; } 2>&1 ); then
      refuse "$(cause_of "$errors")"
    fi
    exec 9<>"$lock_file"
    if python3 -c '
import fcntl, os, sys
fcntl.flock(9, getattr(fcntl, sys.argv[1]))
try:
    held, named = os.fstat(9), os.stat(sys.argv[2])
except FileNotFoundError:
    sys.exit(1)
sys.exit((held.st_dev, held.st_ino) != (named.st_dev, named.st_ino))' "$1" "$lock_file"; then
      return 0
    fi
  done
}

whole() {
  [ -d "$environment" ] && [ "$(cat -- "$digest_file" 2>/dev/null || true)" = "$digest" ]
}

unpack() {
  rm -rf -- "$environment" "$environment.digest" "$scratch"/.custom_environment.partial-*
  own="$scratch/.custom_environment.partial-$$"
  own_q=$(printf '%q' "$own")
  unpacking_step "make the unpacking folder" "mkdir -- $own_q"
  unpacking_step "copy environment to scratch" "cp $archive_q $own_q"
  unpacking_step "decompress environment" "zstd -dc $own_q/custom_environment.tar.zst | safe_extract $own_q"
  unpacking_step "remove compressed environment" "rm $own_q/custom_environment.tar.zst"
  [ -d "$own/custom_environment" ] || refuse "the archive holds no environment"
  unpacking_step "mark the environment whole" "printf '%s\n' $digest > $own_q/custom_environment/.unpacked-from"
  mv -- "$own/custom_environment" "$environment"
  rmdir -- "$own"
}

if ! errors=$(mkdir -p -- "$scratch" 2>&1); then
  refuse "$(cause_of "$errors")"
fi
[ -f "$archive" ] || { echo "The environment's archive is missing" >&2; exit 1; }
digest=$(python3 -c '
import hashlib, sys
with open(sys.argv[1], "rb") as source:
    print(hashlib.file_digest(source, "sha256").hexdigest() if hasattr(hashlib, "file_digest")
          else hashlib.sha256(source.read()).hexdigest())
' "$archive")
take_lock LOCK_SH
while ! whole; do
  take_lock LOCK_EX
  if ! whole; then
    unpack
  fi
  take_lock LOCK_SH
done

# shellcheck disable=SC1091
source "$environment/bin/activate"

script="$1"
shift
exec python "$script" "$@"
