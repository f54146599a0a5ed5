// Loaded into the command with LD_PRELOAD, makes every folder look like one on a file system
// that has no unnamed files (O_TMPFILE fails as it does there), so that the tests can see
// the command fall back to a hidden name beside the output.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using OpenAt = int (*)(int, const char *, int, ...);

int open_unless_unnamed(const char *name, int folder, const char *path, int flags, va_list arguments)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(arguments, mode_t) : 0;
    static OpenAt real[2] = {};
    const bool large = name[6] == '6';  // openat64
    if (real[large] == nullptr)
        real[large] = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, name));
    return real[large](folder, path, flags, mode);
}

}  // namespace

extern "C" int openat(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int file = open_unless_unnamed("openat", folder, path, flags, arguments);
    va_end(arguments);
    return file;
}

extern "C" int openat64(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int file = open_unless_unnamed("openat64", folder, path, flags, arguments);
    va_end(arguments);
    return file;
}
