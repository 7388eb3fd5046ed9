# What failed, by the operating system's error number, in the safe error of a node or a view
# whose read or write of the disk failed ("The computation failed: ..."): one table that the
# package's nodes and the views that run without the package (this text is spliced into them)
# read alike. A number it does not hold is told by the reader's own words.
import errno

IO_CAUSES = {
    errno.ENOSPC: "no space left on the device",
    errno.EDQUOT: "the disk quota was exceeded",
    errno.EFBIG: "a file size limit was reached",
    errno.EIO: "a read or write of the disk failed",
    errno.EROFS: "the file system is read-only",
    errno.EMFILE: "too many files are open",
    errno.ENFILE: "too many files are open",
    errno.ENOMEM: "out of memory",
}
