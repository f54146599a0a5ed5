// Loaded into the command with LD_PRELOAD, makes the file system fail part-way through a
// write, as a network share that goes away does: the first write to a file that can be sought
// in (the output) takes only half of its bytes, and every later one fails with EIO. With
// PICRATIO_WRITE_FAILS_AT_ONCE set, the first write fails too, before a byte is written.
// Writes to anything else (the copy sent over a pipe, messages) go through.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// The command's own process, as it was loaded.
static const pid_t started_as = getpid();

extern "C" ssize_t write(int file, const void *bytes, size_t size)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const auto real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    static bool cut = std::getenv("PICRATIO_WRITE_FAILS_AT_ONCE") != nullptr;
    // Only the process the command started as writes the output; the decoder it starts,
    // whose box refuses it even a question about its other descriptors, only its pipe and
    // messages. There, a file that can be sought in.
    if (getpid() != started_as || lseek(file, 0, SEEK_CUR) < 0)
        return real_write(file, bytes, size);
    if (!cut && size > 1) {
        cut = true;
        return real_write(file, bytes, size / 2);
    }
    errno = EIO;
    return -1;
}
