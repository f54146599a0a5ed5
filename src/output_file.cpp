#include "output_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace picratio {
namespace {

// --- Finding the output -----------------------------------------------------------------------

// Splits `text` at its last slash into the folder (left in `text`, "." or "/" where there is
// none before the name) and the name, copied to `name`; false for a path that names no file in
// a folder (one that ends with a slash, or a name too long to be one).
bool split_folder_and_name(char (&text)[PATH_MAX], char (&name)[NAME_MAX + 1])
{
    char *slash = std::strrchr(text, '/');
    const char *last = slash == nullptr ? text : slash + 1;
    const std::size_t length = std::strlen(last);
    if (length == 0 || length > NAME_MAX)
        return false;
    std::memcpy(name, last, length + 1);
    if (slash == nullptr)
        std::strcpy(text, ".");
    else if (slash == text)
        text[1] = '\0';
    else
        *slash = '\0';
    return true;
}

bool on_proc(int folder)
{
    struct statfs about {};
    return fstatfs(folder, &about) == 0 && about.f_type == PROC_SUPER_MAGIC;
}

// Follows the symbolic links that end `path` from the path itself, with no help from /proc:
// the folder the last of them leads to, open as O_PATH, and the name there (which need not
// exist yet); -1 if a link can't be read or leads too far. It stops at a link in /proc, which
// stands for an open file, not for a name, and says so in `in_proc`.
int follow_to_name(const char *path, char (&name)[NAME_MAX + 1], bool &in_proc)
{
    char text[PATH_MAX];
    if (std::strlen(path) >= sizeof text)
        return -1;
    std::strcpy(text, path);
    int folder = AT_FDCWD;
    constexpr int most_links = 40;  // as the kernel follows
    for (int links = 0; links <= most_links; ++links) {
        const int from = folder;
        folder = split_folder_and_name(text, name) ? openat(from, text, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        if (from != AT_FDCWD)
            close(from);
        struct stat found {};
        in_proc = folder >= 0 && on_proc(folder);
        if (folder < 0 || in_proc || fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(found.st_mode))
            return folder;
        // The link's text is read relative to its own folder.
        const ssize_t length = readlinkat(folder, name, text, sizeof text);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
            break;
        text[length] = '\0';
    }
    if (folder >= 0)
        close(folder);
    return -1;
}

// The descriptor that a name in /proc's folder of open files stands for, if it is one of this
// run's own, open for writing, and `opened` is open on the same file; -1 otherwise (the file
// is then opened again through the path, as any command would).
int own_descriptor(const char *name, int opened)
{
    char *end = nullptr;
    const long number = std::strtol(name, &end, 10);
    struct stat own {}, same {};
    if (*name < '0' || *name > '9' || *end != '\0' || number > INT_MAX || opened < 0 ||
        fstat(static_cast<int>(number), &own) != 0 || fstat(opened, &same) != 0 || own.st_dev != same.st_dev ||
        own.st_ino != same.st_ino || (fcntl(static_cast<int>(number), F_GETFL) & O_ACCMODE) == O_RDONLY)
        return -1;
    return static_cast<int>(number);
}

// --- Writing ------------------------------------------------------------------------------------

int error_or_eio()
{
    return errno != 0 ? errno : EIO;
}

// Writes `size` bytes from the file's own offset; 0 or the error. `done`, if given, counts
// what went.
int write_all(int file, const void *bytes, std::size_t size, std::size_t *done = nullptr)
{
    std::size_t written = 0;
    int error = 0;
    while (written < size && error == 0) {
        const ssize_t wrote = write(file, static_cast<const char *>(bytes) + written, size - written);
        if (wrote > 0)
            written += static_cast<std::size_t>(wrote);
        else if (wrote == 0 || errno != EINTR)
            error = wrote == 0 ? EIO : errno;
    }
    if (done != nullptr)
        *done = written;
    return error;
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

// Closes `file`; `error` if there was one already, else what closing says (a network file
// system may report a failed write only then).
int close_file(int file, int error)
{
    if (close(file) != 0 && error == 0 && errno != EINTR)
        return error_or_eio();
    return error;
}

OutputResult result_of(int error, OutputStatus failed = OutputStatus::not_written)
{
    return {error == 0 ? OutputStatus::written : failed, error};
}

// --- In place -------------------------------------------------------------------------------------

// Where the file system reserves no room (many FUSE and network shares), the room the copy
// needs beyond the file's end is taken by writing zeros there, flushed so that a full share
// says so now: the old picture is still whole before them. A copy no longer than the file
// overwrites bytes that already have their room.
int reserve_by_writing(int file, off_t existing_size, std::size_t size)
{
    static const char zeros[65536] = {};
    for (off_t at = existing_size; at < static_cast<off_t>(size);) {
        const std::size_t length = std::min(sizeof zeros, static_cast<std::size_t>(static_cast<off_t>(size) - at));
        const ssize_t wrote = pwrite(file, zeros, length, at);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return wrote == 0 ? EIO : errno;
        at += wrote;
    }
    return static_cast<off_t>(size) > existing_size ? flush_to_disk(file) : 0;
}

// Makes room on the disk for the whole copy before any byte of the file is overwritten, so
// that a full disk or a full quota leaves the file as it was; 0 or the error.
int reserve_room(int file, off_t existing_size, std::size_t size)
{
    int reserved = 0;
    do
        reserved = fallocate(file, 0, 0, static_cast<off_t>(size));
    while (reserved != 0 && errno == EINTR);
    int error = reserved == 0 ? 0 : errno;
    if (error == EOPNOTSUPP || error == ENOSYS)
        error = reserve_by_writing(file, existing_size, size);
    // A reservation that failed half-way may have made the file longer; the error that
    // stopped it is the one to report, whatever the cut gives.
    if (error != 0) {
        const int cut = ftruncate(file, existing_size);
        static_cast<void>(cut);
    }
    return error;
}

// Writes the copy over the regular file open on `file`: the room reserved first, the bytes
// from the start, then whatever the file held beyond them cut off. The file is as it was on
// every failure before the first byte is written; after it, it is said to be damaged.
OutputResult write_in_place(int file, const struct stat &existing, const void *bytes, std::size_t size)
{
    const int reserved = reserve_room(file, existing.st_size, size);
    if (reserved != 0)
        return result_of(close_file(file, reserved));
    std::size_t done = 0;
    int error = write_all(file, bytes, size, &done);
    if (error != 0 && done == 0) {
        // Nothing overwritten yet: only the room reserved is given back.
        const int cut = ftruncate(file, existing.st_size);
        static_cast<void>(cut);
        return result_of(close_file(file, error));
    }
    if (error == 0 && ftruncate(file, static_cast<off_t>(size)) != 0)
        error = error_or_eio();
    return result_of(close_file(file, error), OutputStatus::damaged);
}

// --- By rename ------------------------------------------------------------------------------------

// The copy beside the output before it has the output's name: an unnamed file, or one with a
// hidden name where the file system makes no unnamed files (or there is no /proc to link it).
struct Copy {
    int folder = -1;  // not owned
    int file = -1;
    char hidden_name[NAME_MAX + 1] = {};  // "" while it has no name

    ~Copy()
    {
        if (hidden_name[0] != '\0')
            unlinkat(folder, hidden_name, 0);
        if (file >= 0)
            close(file);
    }
};

// ".NAME.picratio-XXXXXX": hidden, and recognisably the command's, with six letters or digits
// from the clock and the process. Unpredictable names are not needed: a name is taken only if
// it is free, and another one is tried if it is not.
void make_hidden_name(const char *name, char (&hidden)[NAME_MAX + 1])
{
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int random_letters = 6;
    static std::uint64_t mix = 0;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    mix ^= static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
           static_cast<std::uint64_t>(getpid()) << 40;
    // A long name is cut to fit: ".", the name, ".picratio-" and the six letters.
    constexpr int longest_name = NAME_MAX - 1 - 10 - random_letters;
    const int length = std::snprintf(hidden, sizeof hidden, ".%.*s.picratio-XXXXXX", longest_name, name);
    for (char *letter = hidden + length - random_letters; *letter != '\0'; ++letter) {
        mix = mix * 6364136223846793005u + 1442695040888963407u;
        *letter = letters[(mix >> 33) % (sizeof letters - 1)];
    }
}

// Gives the copy a free hidden name for `name` with `take` (which makes the name's file and
// returns 0 or the errno), trying other random names while one is taken; 0 or the error.
template <typename Take>
int take_hidden_name(Copy &copy, const char *name, Take take)
{
    constexpr int tries = 100;
    int error = EEXIST;
    for (int attempt = 0; attempt < tries && error == EEXIST; ++attempt) {
        make_hidden_name(name, copy.hidden_name);
        error = take(copy.hidden_name);
    }
    if (error != 0)
        copy.hidden_name[0] = '\0';
    return error;
}

// /proc's link to the file open on `file`.
struct OpenFileLink {
    explicit OpenFileLink(int file) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", file); }
    char path[32];
};

// Makes the copy's file in the output's folder: unnamed where it can be given its name later
// through /proc, else under a hidden name, which is readable by its owner alone when it is to
// replace a file (others could open it by its name before it has the file's own mode). 0 or
// the error.
int make_copy_file(Copy &copy, const char *name, bool replacing)
{
    copy.file = openat(copy.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    struct stat link {};
    if (copy.file >= 0 && fstatat(AT_FDCWD, OpenFileLink(copy.file).path, &link, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    // Only a file system without unnamed files, or a run without /proc, gets a hidden name:
    // any other failure (no right to write in the folder, a read-only file system) would be
    // the same for it.
    if (copy.file < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
    if (copy.file >= 0)
        close(copy.file);
    const mode_t mode = replacing ? 0600 : 0666;
    return take_hidden_name(copy, name, [&](const char *hidden) {
        copy.file = openat(copy.folder, hidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        return copy.file >= 0 ? 0 : errno;
    });
}

// Gives the copy the replaced file's owner, group and mode bits; false if the run can't give
// it all of them exactly.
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
// policy), which may not be the old file's: then a rename would change them.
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

// Gives the unnamed copy the name `name` in its folder; 0 or the error.
int link_unnamed(const Copy &copy, const char *name)
{
    return linkat(AT_FDCWD, OpenFileLink(copy.file).path, copy.folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Writes the copy to its file, flushed to the disk when it replaces a file (a power cut after
// the rename must find the copy's bytes, not an empty file under the old name), and gives it
// the output's name in one step.
int write_and_rename(Copy &copy, const char *name, bool replacing, const void *bytes, std::size_t size)
{
    int error = write_all(copy.file, bytes, size);
    if (error == 0 && replacing)
        error = flush_to_disk(copy.file);
    if (error != 0)
        return error;
    if (copy.hidden_name[0] == '\0') {
        // A new file takes its name at once, and then never exists half-written under any
        // name; unless one has appeared there meanwhile, which the rename replaces. Else the
        // copy is linked under a hidden name for just the two calls up to its rename. Only file
        // systems that make no unnamed files report write errors on closing.
        const int linked = replacing ? EEXIST : link_unnamed(copy, name);
        if (linked == 0)
            return 0;
        if (linked != EEXIST)
            return linked;
        error = take_hidden_name(copy, name, [&](const char *hidden) { return link_unnamed(copy, hidden); });
    } else {
        // Closed before the rename, so that an error only closing reports (as on a network
        // file system) is never renamed in.
        error = close_file(copy.file, 0);
        copy.file = -1;
    }
    if (error == 0 && renameat(copy.folder, copy.hidden_name, copy.folder, name) != 0)
        error = errno;
    if (error == 0)
        copy.hidden_name[0] = '\0';  // it is the output now
    return error;
}

// Opens `path` (from `folder`) for writing as the shell's ">" opens a file, creating it if it
// is missing but truncating nothing, with `flags` besides, and what it is in `opened`; -1,
// with errno kept, if it can't be opened.
int open_for_writing(int folder, const char *path, int flags, struct stat &opened)
{
    const int file = openat(folder, path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | flags, 0666);
    if (file >= 0 && fstat(file, &opened) != 0) {
        const int error = errno;
        close(file);
        errno = error;
        return -1;
    }
    return file;
}

// Opens the regular file now at `name` in `folder`, the way the shell's ">" opens a file, so
// that the kernel's rules for files planted in shared folders refuse what they refuse for
// every command: its descriptor, with what it is in `now`; -1 if there is none (errno
// ENOENT) or it can't be opened. A file replaced under the run's feet by another run's copy
// (no link left once opened) is let go, and what is there now is looked at again.
int open_existing(int folder, const char *name, struct stat &now)
{
    constexpr int looks = 10;
    for (int look = 1;; ++look) {
        if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        const int file = open_for_writing(folder, name, O_NOFOLLOW, now);
        if (file < 0)
            return -1;
        if (now.st_nlink > 0 || look == looks)
            return file;
        close(file);
    }
}

// Writes a named output: a new file made beside it and renamed in, or an existing regular
// file replaced the same way if the copy can be given all it was, else written in place.
OutputResult write_named(int folder, const char *name, const void *bytes, std::size_t size)
{
    struct stat now {};
    const int existing_file = open_existing(folder, name, now);
    if (existing_file < 0 && errno != ENOENT)
        return {OutputStatus::not_opened, errno};
    if (existing_file >= 0 && !S_ISREG(now.st_mode))  // a FIFO or a device put there since
        return result_of(close_file(existing_file, write_all(existing_file, bytes, size)));
    const bool replacing = existing_file >= 0;
    if (const int error = check_file_size_limit(size); error != 0) {
        if (replacing)
            close(existing_file);
        return {OutputStatus::not_written, error};
    }

    // The one decision: by rename, unless the copy can't be given what the file was (a rename
    // would give a second link its own file, or drop an owner, a mode or attributes), or the
    // folder takes no new file while the file itself is writable.
    {
        Copy copy;
        copy.folder = folder;
        const int made = !replacing || now.st_nlink == 1 ? make_copy_file(copy, name, replacing) : EMLINK;
        if (!replacing)
            return made != 0 ? OutputResult{OutputStatus::not_opened, made}
                             : result_of(write_and_rename(copy, name, false, bytes, size));
        if (made == 0 && keep_what_the_file_was(copy.file, now) && same_attributes(existing_file, copy.file)) {
            close(existing_file);
            return result_of(write_and_rename(copy, name, true, bytes, size));
        }
    }  // the copy's file, not needed, is gone before the file is overwritten
    return write_in_place(existing_file, now, bytes, size);
}

}  // namespace

OutputTarget::~OutputTarget()
{
    if (folder_ >= 0)
        close(folder_);
    if (file_ >= 0)
        close(file_);
}

OutputTarget::OutputTarget(OutputTarget &&other) noexcept
    : kind_(other.kind_), path_(other.path_), folder_(other.folder_), file_(other.file_),
      descriptor_(other.descriptor_), error_(other.error_)
{
    std::memcpy(name_, other.name_, sizeof name_);
    other.folder_ = other.file_ = -1;
}

OutputTarget find_output(const char *path)
{
    OutputTarget target;
    target.path_ = path;
    // The kernel follows the path first, with the checks it makes on links planted in shared
    // folders: what it refuses is refused here too.
    const int opened = open(path, O_PATH | O_CLOEXEC);
    struct stat found {};
    bool in_proc = false;
    if ((opened < 0 && errno != ENOENT) || (opened >= 0 && fstat(opened, &found) != 0)) {
        target.error_ = errno;
    } else if (opened >= 0 && S_ISDIR(found.st_mode)) {
        target.error_ = EISDIR;
    } else if (const int folder = follow_to_name(path, target.name_, in_proc); folder < 0) {
        target.error_ = errno != 0 ? errno : ENOENT;
    } else if (in_proc) {
        // /dev/stdout, /dev/fd/N and /proc's own links stand for an open file, not a name.
        close(folder);
        target.descriptor_ = own_descriptor(target.name_, opened);
        if (target.descriptor_ >= 0)
            target.kind_ = OutputTarget::Kind::descriptor;
        else if (opened >= 0)
            target.kind_ = OutputTarget::Kind::through, target.file_ = opened;
        else
            target.error_ = ENOENT;
        if (target.file_ != opened && opened >= 0)
            close(opened);
        return target;
    } else if (opened >= 0 && !S_ISREG(found.st_mode)) {
        close(folder);
        target.kind_ = OutputTarget::Kind::through;
        target.file_ = opened;
        return target;
    } else {
        target.kind_ = OutputTarget::Kind::named;
        target.folder_ = folder;
        if (opened >= 0 && found.st_nlink > 1) {
            target.file_ = opened;
            return target;
        }
    }
    if (opened >= 0)
        close(opened);
    return target;
}

OutputResult write_output(const OutputTarget &target, const void *bytes, std::size_t size)
{
    switch (target.kind_) {
    case OutputTarget::Kind::none:
        return {OutputStatus::not_opened, target.error_};
    case OutputTarget::Kind::descriptor:
        // At the descriptor's own offset, as a shell redirection means.
        return result_of(write_all(target.descriptor_, bytes, size));
    case OutputTarget::Kind::through: {
        struct stat opened {};
        const int file = open_for_writing(AT_FDCWD, target.path_, 0, opened);
        if (file < 0)
            return {OutputStatus::not_opened, errno};
        if (!S_ISREG(opened.st_mode))
            return result_of(close_file(file, write_all(file, bytes, size)));
        // A regular file reached through /proc (another process's, or a descriptor open for
        // reading only) has no name of its own to replace.
        if (const int error = check_file_size_limit(size); error != 0)
            return result_of(close_file(file, error));
        return write_in_place(file, opened, bytes, size);
    }
    case OutputTarget::Kind::named:
        break;
    }
    return write_named(target.folder_, target.name_, bytes, size);
}

}  // namespace picratio
