"""A computation's engine failing as a machine fails it: its working folder out of space (no
inode or block left), its JVM out of memory, stopped, or unable to start.

`working_folder_exhausted(folder)`: inside the block the folder can take nothing new, for the
engine and for the interpreter alike: the folder is replaced by a file of its name (the JVM can
create nothing below it) and every folder or file this process creates below it fails with
"No space left on device", as on a disk with no inode left.

`engine_cannot_start()`: a session helper whose JVM cannot start (the Java of a home that does
not exist), raising what Spark raises then. `java_out_of_memory(spark)`: the error a call into
the JVM gives when the JVM runs out of memory (an array past what the JVM allows, refused
before any is allocated). `engine_gone()`: the errors of calls into a JVM that has stopped."""
import builtins
import contextlib
import errno
import os
import shutil
from pathlib import Path
from typing import List
from unittest import mock

# What a node says when its engine stopped, ran out of memory, or a folder it works in is full.
ENGINE_STOPPED = "The computation failed: the computation's engine stopped"
OUT_OF_MEMORY = "The computation failed: out of memory"
NO_SPACE = "The computation failed: no space left on the device"


def _below(folder: str, path) -> bool:
    return isinstance(path, (str, bytes, os.PathLike)) and os.path.abspath(os.fsdecode(path)).startswith(folder + os.sep)


def _no_space(path):
    return OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), os.fsdecode(path))


@contextlib.contextmanager
def working_folder_exhausted(folder: Path):
    folder = os.path.abspath(folder)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    with open(folder, "wb"):
        pass
    real_mkdir, real_open, real_os_open = os.mkdir, builtins.open, os.open

    def mkdir(path, *args, **kwargs):
        if _below(folder, path):
            raise _no_space(path)
        return real_mkdir(path, *args, **kwargs)

    def opened(file, mode="r", *args, **kwargs):
        if _below(folder, file) and any(flag in mode for flag in "wax+"):
            raise _no_space(file)
        return real_open(file, mode, *args, **kwargs)

    def os_open(path, flags, *args, **kwargs):
        if _below(folder, path) and flags & os.O_CREAT:
            raise _no_space(path)
        return real_os_open(path, flags, *args, **kwargs)

    try:
        with mock.patch.object(os, "mkdir", mkdir), mock.patch.object(builtins, "open", opened), \
                mock.patch.object(os, "open", os_open):
            yield
    finally:
        os.remove(folder)
        os.mkdir(folder)


@contextlib.contextmanager
def engine_cannot_start(*args, **kwargs):
    """A stand-in of the platform's session helper whose JVM fails to start."""
    from pyspark.java_gateway import launch_gateway

    with mock.patch.dict(os.environ, {"JAVA_HOME": os.devnull + "-no-java"}):
        launch_gateway()
    yield None  # never reached: the gateway cannot start


def java_out_of_memory(spark) -> BaseException:
    """The error of a call into the session's JVM that runs it out of memory."""
    try:
        spark.sparkContext._jvm.java.lang.StringBuilder(2 ** 31 - 1)
    except Exception as error:  # the JVM's OutOfMemoryError, raised through the gateway
        assert "java.lang.OutOfMemoryError" in str(error)
        return error
    raise AssertionError("the JVM gave the memory")


def engine_gone() -> List[BaseException]:
    """The errors a call into a JVM that has stopped gives: the gateway's answer missing, its
    connection refused."""
    from py4j.protocol import Py4JError, Py4JNetworkError

    refused = ConnectionRefusedError(errno.ECONNREFUSED, os.strerror(errno.ECONNREFUSED))
    network = Py4JNetworkError("Answer from Java side is empty")
    wrapped = Py4JError("An error occurred while calling o42.count")
    wrapped.__cause__ = refused
    return [refused, network, wrapped]


@contextlib.contextmanager
def last_inodes_taken_by_a_run(folder: Path, prefix: str = ".scratch.partial-"):
    """Inside the block the scratch folder `folder` holds room for one run's own folder and no
    more, as a scratch of a few inodes does: once a folder whose name begins with `prefix` stands
    in it, every folder or file this process creates below `folder` fails with "No space left on
    device"; when that folder is removed, there is room again."""
    folder = os.path.abspath(folder)
    real_mkdir, real_open, real_os_open = os.mkdir, builtins.open, os.open

    def full(path) -> bool:
        if not _below(folder, path) or not os.path.isdir(folder):
            return False
        return any(name.startswith(prefix) and os.path.isdir(os.path.join(folder, name)) for name in os.listdir(folder))

    def mkdir(path, *args, **kwargs):
        if full(path):
            raise _no_space(path)
        return real_mkdir(path, *args, **kwargs)

    def opened(file, mode="r", *args, **kwargs):
        if any(flag in mode for flag in "wax+") and full(file):
            raise _no_space(file)
        return real_open(file, mode, *args, **kwargs)

    def os_open(path, flags, *args, **kwargs):
        if flags & os.O_CREAT and full(path) and not str(path).endswith(".lock"):
            raise _no_space(path)
        return real_os_open(path, flags, *args, **kwargs)

    with mock.patch.object(os, "mkdir", mkdir), mock.patch.object(builtins, "open", opened), \
            mock.patch.object(os, "open", os_open):
        yield


def session_start_over_full_scratch(spark):
    """A stand-in of the platform's session helper whose session start fails as Spark's does
    over a scratch folder that holds no more: its JVM cannot make its temporary folder there
    (the JVM's own error, raised through the gateway of the running `spark`)."""
    @contextlib.contextmanager
    def start(working_dir, *args, **kwargs):
        spark.sparkContext._jvm.org.apache.spark.util.Utils.createTempDir(
            os.path.join(os.devnull, "spark-local"), "spark")
        yield None  # never reached: the temporary folder cannot be made
    return start
