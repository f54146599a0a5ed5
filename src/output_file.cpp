#include "output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace picratio {
namespace {

// Where the copy goes: the folder and the name it is to have there, and the whole path.
struct Target {
    char path[PATH_MAX];
    char folder[PATH_MAX];
    char name[NAME_MAX + 1];
};

enum class Found {
    new_file,      // nothing at the path yet
    regular_file,  // an existing regular file, by its own name (symbolic links followed)
    elsewhere,     // anything else: written through the path as given, which says what is wrong
};

// Copies `length` bytes of `text` into `buffer` as a string; false if they don't fit.
bool copy_text(char *buffer, std::size_t capacity, const char *text, std::size_t length)
{
    if (length >= capacity)
        return false;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

// Splits the target's path into folder and name; false for a path that names no file in a
// folder (one that ends with a slash).
bool split_folder_and_name(Target &target)
{
    const char *slash = std::strrchr(target.path, '/');
    const char *name = slash == nullptr ? target.path : slash + 1;
    if (*name == '\0' || !copy_text(target.name, sizeof target.name, name, std::strlen(name)))
        return false;
    if (slash == nullptr)
        return copy_text(target.folder, sizeof target.folder, ".", 1);
    if (slash == target.path)
        return copy_text(target.folder, sizeof target.folder, "/", 1);
    return copy_text(target.folder, sizeof target.folder, target.path, static_cast<std::size_t>(slash - target.path));
}

// Whether the path reaches its file through one of /proc's links to open files, as
// /dev/stdout and /dev/fd/N do: those stand for the open file itself, not for a name, so
// such an output is written through, as it was opened.
bool through_open_file_link(const char *path)
{
    open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long file = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (file >= 0) {
        close(static_cast<int>(file));
        return false;
    }
    if (errno == ELOOP)
        return true;
    // A kernel without openat2 (before 5.6): the usual names of such links.
    return std::strncmp(path, "/proc/", 6) == 0 || std::strncmp(path, "/dev/fd/", 8) == 0 ||
           std::strncmp(path, "/dev/std", 8) == 0;
}

// /proc's link to the file open on `file`.
struct OpenFileLink {
    explicit OpenFileLink(int file) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", file); }
    char path[32];
};

// The name of the regular file open on `file`, with every link followed, in target.path:
// false if it has none that leads back to it (a deleted file, one on an odd file system).
bool name_of_open_file(int file, const struct stat &opened, Target &target)
{
    const OpenFileLink self(file);
    const ssize_t length = readlink(self.path, target.path, sizeof target.path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target.path)
        return false;
    target.path[length] = '\0';
    struct stat named {};
    return target.path[0] == '/' && lstat(target.path, &named) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Finds what the output path names. The kernel follows its symbolic links, with the checks
// it makes on links planted in shared folders such as /tmp; a link that leads nowhere yet is
// written through, so that opening it creates its target as it would for any command.
Found find_target(const char *path, Target &target)
{
    const int file = open(path, O_PATH | O_CLOEXEC);
    if (file < 0) {
        struct stat link {};
        if (errno != ENOENT || lstat(path, &link) == 0)
            return Found::elsewhere;
        return copy_text(target.path, sizeof target.path, path, std::strlen(path)) && split_folder_and_name(target)
                   ? Found::new_file
                   : Found::elsewhere;
    }
    struct stat opened {};
    const bool regular = fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) && !through_open_file_link(path) &&
                         name_of_open_file(file, opened, target) && split_folder_and_name(target);
    close(file);
    return regular ? Found::regular_file : Found::elsewhere;
}

// --- Writing ------------------------------------------------------------------------------

int error_or_eio()
{
    return errno != 0 ? errno : EIO;
}

// Writes the whole copy through `stream` from its current position and flushes it to the
// file; 0, or the error that stopped it.
int write_content(std::FILE *stream, const OutputContent &content)
{
    errno = 0;
    if (!content.write_to(stream, content.context) || std::fflush(stream) != 0)
        return error_or_eio();
    return 0;
}

// A copy larger than the file-size limit is not started: the run gets the signal that a
// write past the limit would give it (which ends it, unless it is ignored), before any byte
// of an existing file is touched and before any new file is made.
int check_file_size_limit(std::size_t size)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        static_cast<std::uintmax_t>(size) <= static_cast<std::uintmax_t>(limit.rlim_cur))
        return 0;
    raise(SIGXFSZ);
    return EFBIG;
}

int flush_to_disk(int file)
{
    int flushed = 0;
    do
        flushed = fdatasync(file);
    while (flushed != 0 && errno == EINTR);
    return flushed == 0 ? 0 : error_or_eio();
}

// Makes room on the disk for the whole copy before any byte of an existing file is
// overwritten, so that a full disk or a full quota leaves the file as it was. 0 if the room
// is there, or if the file system can't reserve room (the copy is then written as it comes);
// otherwise the error.
int reserve_room(int file, off_t existing_size, std::size_t size)
{
    int reserved = 0;
    do
        reserved = fallocate(file, 0, 0, static_cast<off_t>(size));
    while (reserved != 0 && errno == EINTR);
    const int error = reserved == 0 ? 0 : errno;
    if (error == 0 || error == EOPNOTSUPP || error == ENOSYS)
        return 0;
    // A reservation that failed half-way may have made the file longer; the error that
    // stopped it is the one to report, whatever the cut gives.
    const int cut = ftruncate(file, existing_size);
    static_cast<void>(cut);
    return error;
}

// Closes `stream`; `error` if there was one already, else what closing says.
int close_stream(std::FILE *stream, int error)
{
    errno = 0;
    if (std::fclose(stream) != 0 && error == 0)
        return error_or_eio();
    return error;
}

// Writes the copy over an existing regular file, open on `file`: room reserved first, the
// bytes from the start, then whatever the file held beyond them cut off. Keeps the file as it
// was on every failure the command sees (a full disk, a quota), not on a kill.
OutputResult write_in_place(int file, const struct stat &existing, const OutputContent &content)
{
    int error = reserve_room(file, existing.st_size, content.size);
    std::FILE *stream = error == 0 ? fdopen(file, "wb") : nullptr;  // "wb" truncates nothing here
    if (stream == nullptr) {
        error = error != 0 ? error : error_or_eio();
        close(file);
        return {OutputStatus::not_written, error};
    }
    error = write_content(stream, content);
    if (error == 0 && ftruncate(file, static_cast<off_t>(content.size)) != 0)
        error = error_or_eio();
    error = close_stream(stream, error);
    return {error == 0 ? OutputStatus::written : OutputStatus::not_written, error};
}

// Writes the copy straight through the path: for devices, pipes and the like, and wherever
// no file could be made beside the output. A new file made here is removed again if the
// copy could not be written whole.
OutputResult write_through(const char *path, const OutputContent &content)
{
    bool created = true;
    int file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (file < 0 && errno == EEXIST) {
        created = false;
        file = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    }
    if (file < 0)
        return {OutputStatus::not_opened, errno};
    struct stat opened {};
    if (fstat(file, &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (const int error = check_file_size_limit(content.size); error != 0) {
            close(file);
            if (created)
                unlink(path);
            return {OutputStatus::not_written, error};
        }
        if (!created)
            return write_in_place(file, opened, content);
    }
    std::FILE *stream = fdopen(file, "wb");
    int error = 0;
    if (stream == nullptr) {
        error = error_or_eio();
        close(file);
    } else {
        error = close_stream(stream, write_content(stream, content));
    }
    if (error != 0 && created)
        unlink(path);
    return {error == 0 ? OutputStatus::written : OutputStatus::not_written, error};
}

// --- Replacing by rename --------------------------------------------------------------------

// What became of an attempt to replace by rename.
enum class Renamed {
    done,       // the path holds the copy
    fall_back,  // nothing was changed, and the copy is to be written another way
    failed,     // the copy could not be written whole; nothing was changed
};

struct RenameOutcome {
    Renamed how;
    int error;
};

// The copy beside the output before it has the output's name: an unnamed file, or one with a
// hidden name where the file system makes no unnamed files.
struct TemporaryCopy {
    int folder = -1;
    int file = -1;
    std::FILE *stream = nullptr;
    char hidden_name[NAME_MAX + 1] = {};  // "" while it has no name

    ~TemporaryCopy()
    {
        if (hidden_name[0] != '\0')
            unlinkat(folder, hidden_name, 0);
        if (stream != nullptr)
            std::fclose(stream);
        else if (file >= 0)
            close(file);
        if (folder >= 0)
            close(folder);
    }
};

// ".NAME.picratio-XXXXXX": hidden, and recognisably the command's, with six random letters
// or digits.
void make_hidden_name(const char *name, char (&hidden)[NAME_MAX + 1])
{
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t random_letters = 6;
    unsigned char random[random_letters] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // No entropy yet this early after boot: the time and the process are unique enough,
        // since every name is taken only if it is free.
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        auto mix = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                   static_cast<std::uint64_t>(getpid()) << 40;
        for (unsigned char &byte : random) {
            mix = mix * 6364136223846793005u + 1442695040888963407u;
            byte = static_cast<unsigned char>(mix >> 56);
        }
    }
    // A long name is cut to fit: ".", the name, ".picratio-" and the six letters.
    constexpr int longest_name = NAME_MAX - 1 - 10 - static_cast<int>(random_letters);
    const int length = std::snprintf(hidden, sizeof hidden, ".%.*s.picratio-XXXXXX", longest_name, name);
    char *tail = hidden + length - random_letters;
    for (std::size_t i = 0; i < random_letters; ++i)
        tail[i] = letters[random[i] % (sizeof letters - 1)];
}

// Gives the copy a free hidden name for `name` with `take` (which makes the name's file and
// returns 0 or the errno), trying other random names while one is taken; false if none
// could be had.
template <typename Take>
bool take_hidden_name(TemporaryCopy &copy, const char *name, Take take)
{
    constexpr int tries = 100;
    for (int attempt = 0; attempt < tries; ++attempt) {
        make_hidden_name(name, copy.hidden_name);
        const int error = take(copy.hidden_name);
        if (error == 0)
            return true;
        if (error != EEXIST)
            break;
    }
    copy.hidden_name[0] = '\0';
    return false;
}

// Opens the copy's file in the output's folder: unnamed, or under a hidden name. False if the
// folder takes no new file.
bool create_temporary(TemporaryCopy &copy, const Target &target, bool replacing)
{
    copy.folder = open(target.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (copy.folder < 0)
        return false;
    copy.file = openat(copy.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (copy.file >= 0)
        return true;
    // Only a file system without unnamed files gets a hidden name instead: any other failure
    // (no right to write in the folder, a read-only file system) would be the same for it.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return false;
    // A copy that replaces a file is readable by its owner alone until it has the file's own
    // mode, since others could open it by its name before then.
    const mode_t mode = replacing ? 0600 : 0666;
    return take_hidden_name(copy, target.name, [&](const char *hidden) {
        copy.file = openat(copy.folder, hidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        return copy.file >= 0 ? 0 : errno;
    });
}

// Gives the copy the replaced file's owner, group and mode bits; false if the run can't
// give it all of them exactly (then the file is written in place).
bool keep_what_the_file_was(int file, const struct stat &existing)
{
    struct stat made {};
    if (fstat(file, &made) != 0)
        return false;
    if ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
        (fchown(file, existing.st_uid, existing.st_gid) != 0 || fstat(file, &made) != 0))
        return false;
    // After the owner, since a change of owner clears the set-user and set-group bits.
    const mode_t mode = existing.st_mode & 07777;
    if ((made.st_mode & 07777) != mode && (fchmod(file, mode) != 0 || fstat(file, &made) != 0))
        return false;
    return made.st_uid == existing.st_uid && made.st_gid == existing.st_gid && (made.st_mode & 07777) == mode;
}

// The names of a file's extended attributes (its ACL and security label among them), in
// `names`: their length, 0 where the file system keeps none, -1 where they don't fit.
ssize_t attribute_names(int file, char (&names)[4096])
{
    const ssize_t length = flistxattr(file, names, sizeof names);
    if (length < 0 && (errno == ENOTSUP || errno == ENODATA))
        return 0;
    return length;
}

// Whether the copy has exactly the replaced file's extended attributes, names and values. It
// gets those its folder gives every new file (a default ACL, a security label from the
// policy), which may not be the old file's: then a rename would change them, and the file is
// written in place instead.
bool same_attributes(int file, int copy)
{
    char names[4096], copy_names[4096];
    const ssize_t length = attribute_names(file, names);
    if (length < 0 || attribute_names(copy, copy_names) != length)
        return false;
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char *name = names + at;
        bool listed = false;
        for (ssize_t other = 0; other < length && !listed; other += static_cast<ssize_t>(std::strlen(copy_names + other)) + 1)
            listed = std::strcmp(copy_names + other, name) == 0;
        char value[4096], copy_value[4096];
        const ssize_t size = fgetxattr(file, name, value, sizeof value);
        if (!listed || size < 0 || fgetxattr(copy, name, copy_value, sizeof copy_value) != size ||
            std::memcmp(value, copy_value, static_cast<std::size_t>(size)) != 0)
            return false;
    }
    return true;
}

// Closes the copy's file, which has its name; 0 or the error, which only closing may report on
// some file systems.
int close_copy(TemporaryCopy &copy)
{
    const int error = close_stream(copy.stream, 0);
    copy.stream = nullptr;
    copy.file = -1;
    return error;
}

// Gives the unnamed copy the name `name` in its folder; 0 or the error.
int link_unnamed(const TemporaryCopy &copy, const char *name)
{
    if (linkat(AT_FDCWD, OpenFileLink(copy.file).path, copy.folder, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int error = errno;
    // Without /proc, only a process with the right to look up any file may link by descriptor.
    if (linkat(copy.file, "", copy.folder, name, AT_EMPTY_PATH) == 0)
        return 0;
    return error;
}

// Gives the unnamed copy a hidden name; false if it can't have one.
bool link_hidden(TemporaryCopy &copy, const char *name)
{
    return take_hidden_name(copy, name, [&](const char *hidden) { return link_unnamed(copy, hidden); });
}

// Writes the copy beside the target, flushed to disk when it replaces `existing` (open on
// `file`; null and -1 for a new file), and gives it the target's name in one step.
RenameOutcome replace_by_rename(const Target &target, int file, const struct stat *existing,
                                const OutputContent &content)
{
    TemporaryCopy copy;
    if (!create_temporary(copy, target, existing != nullptr))
        return {Renamed::fall_back, 0};
    if (existing != nullptr && (!keep_what_the_file_was(copy.file, *existing) || !same_attributes(file, copy.file)))
        return {Renamed::fall_back, 0};
    copy.stream = fdopen(copy.file, "wb");
    if (copy.stream == nullptr)
        return {Renamed::failed, error_or_eio()};
    int error = write_content(copy.stream, content);
    // A power cut after the rename must find the copy's bytes on the disk, not an empty file
    // under the old name; a new file has nothing to lose.
    if (error == 0 && existing != nullptr)
        error = flush_to_disk(copy.file);
    if (error != 0)
        return {Renamed::failed, error};

    // A copy made under a hidden name is closed before the rename, so that an error only
    // closing reports (as on a network file system) is never renamed in. An unnamed one is
    // renamed as soon as it is linked, so that its hidden name lives for no more than the two
    // calls; only file systems that make no unnamed files report write errors on closing.
    const bool unnamed = copy.hidden_name[0] == '\0';
    if (unnamed) {
        // A new file can take its name at once, and then never exists half-written under
        // any name; unless one has appeared there meanwhile, which the rename replaces.
        if (existing == nullptr) {
            const int linked = link_unnamed(copy, target.name);
            if (linked == 0) {
                error = close_copy(copy);
                if (error != 0)
                    unlinkat(copy.folder, target.name, 0);
                return {error == 0 ? Renamed::done : Renamed::failed, error};
            }
            if (linked != EEXIST)
                return {Renamed::fall_back, 0};
        }
        if (!link_hidden(copy, target.name))
            return {Renamed::fall_back, 0};
    } else if ((error = close_copy(copy)) != 0) {
        return {Renamed::failed, error};
    }
    if (renameat(copy.folder, copy.hidden_name, copy.folder, target.name) != 0)
        return {Renamed::fall_back, 0};
    copy.hidden_name[0] = '\0';  // it is the output now
    error = unnamed ? close_copy(copy) : 0;
    return {error == 0 ? Renamed::done : Renamed::failed, error};
}

OutputResult from_rename(RenameOutcome outcome)
{
    assert(outcome.how != Renamed::fall_back);
    return {outcome.how == Renamed::done ? OutputStatus::written : OutputStatus::not_written, outcome.error};
}

}  // namespace

OutputResult write_output_file(const char *path, const OutputContent &content)
{
    Target target;
    switch (find_target(path, target)) {
    case Found::elsewhere:
        return write_through(path, content);
    case Found::new_file: {
        if (const int error = check_file_size_limit(content.size); error != 0)
            return {OutputStatus::not_written, error};
        const RenameOutcome outcome = replace_by_rename(target, -1, nullptr, content);
        return outcome.how == Renamed::fall_back ? write_through(path, content) : from_rename(outcome);
    }
    case Found::regular_file:
        break;
    }

    // The file must be writable, as it would be for writing in place: a read-only file is
    // not replaced, even in a folder that would let it be.
    const int file = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (file < 0)
        return errno == ENOENT ? write_through(path, content) : OutputResult{OutputStatus::not_opened, errno};
    struct stat existing {};
    if (fstat(file, &existing) != 0 || !S_ISREG(existing.st_mode)) {
        close(file);
        return write_through(path, content);
    }
    if (const int error = check_file_size_limit(content.size); error != 0) {
        close(file);
        return {OutputStatus::not_written, error};
    }
    // A rename would give a second link its own file; and the name found must still be the
    // file's own.
    struct stat named {};
    const bool renamable = existing.st_nlink == 1 && lstat(target.path, &named) == 0 &&
                           named.st_dev == existing.st_dev && named.st_ino == existing.st_ino;
    if (renamable) {
        const RenameOutcome outcome = replace_by_rename(target, file, &existing, content);
        if (outcome.how != Renamed::fall_back) {
            close(file);
            return from_rename(outcome);
        }
    }
    return write_in_place(file, existing, content);
}

}  // namespace picratio
