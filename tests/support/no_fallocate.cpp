// Loaded into the command with LD_PRELOAD, makes every file system look like one that can't
// reserve room for a file (fallocate fails as it does on many FUSE and network shares), so
// that the tests can see how the command makes room another way before writing in place.
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

extern "C" int fallocate(int, int, off_t, off_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

extern "C" int fallocate64(int, int, off64_t, off64_t)
{
    errno = EOPNOTSUPP;
    return -1;
}
