#include "output_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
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

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    if (this != &other) {
        reset(other.number_);
        other.number_ = -1;
    }
    return *this;
}

void Descriptor::reset(int number)
{
    if (number_ >= 0)
        ::close(number_);
    number_ = number;
}

int Descriptor::close()
{
    const int closed = ::close(number_);
    number_ = -1;
    return closed != 0 && errno != EINTR ? errno : 0;
}

bool wants_copy_beside(const OutputFacts &facts)
{
    if (!facts.exists)
        return !facts.folder_fixed || facts.unnamed_files;
    return facts.regular && facts.links == 1 && !facts.folder_fixed;
}

OutputWay choose_output_way(const OutputFacts &facts)
{
    if (facts.exists && !facts.regular)
        return OutputWay::straight;
    if (!facts.exists) {
        // In an append-only folder a hidden name could never be removed again: without
        // unnamed files the copy is made where it will stay, as the shell would make it.
        if (facts.folder_fixed && !facts.unnamed_files)
            return OutputWay::new_at_name;
        return facts.copy_made ? OutputWay::new_beside : OutputWay::refused;
    }
    // A rename would give a second link its own file, can't happen in an append-only or
    // immutable folder, and must not drop what the file has.
    if (!wants_copy_beside(facts) || !facts.copy_made || !facts.copy_has_all)
        return OutputWay::in_place;
    return OutputWay::by_rename;
}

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
// exist yet); none if a link can't be read or leads too far. It stops at a link in /proc,
// which stands for an open file, not for a name, and says so in `in_proc`.
Descriptor follow_to_name(const char *path, char (&name)[NAME_MAX + 1], bool &in_proc)
{
    char text[PATH_MAX];
    if (std::strlen(path) >= sizeof text)
        return Descriptor();
    std::strcpy(text, path);
    Descriptor folder;
    constexpr int most_links = 40;  // as the kernel follows
    for (int links = 0; links <= most_links; ++links) {
        const int from = folder.is_open() ? folder.get() : AT_FDCWD;
        Descriptor next(split_folder_and_name(text, name) ? openat(from, text, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
        folder = std::move(next);
        struct stat found {};
        in_proc = folder.is_open() && on_proc(folder.get());
        if (!folder.is_open() || in_proc || fstatat(folder.get(), name, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(found.st_mode))
            return folder;
        // The link's text is read relative to its own folder.
        const ssize_t length = readlinkat(folder.get(), name, text, sizeof text);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
            break;
        text[length] = '\0';
    }
    return Descriptor();
}

// The folder open read-only, so that the names made in it can be flushed; as O_PATH where
// the run may not read it.
Descriptor readable_folder(Descriptor folder)
{
    Descriptor readable(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable.is_open() ? std::move(readable) : std::move(folder);
}

// The descriptor that a name in /proc's folder of open files stands for, if it is one of this
// run's own, open for writing, and `opened` is open on the same file; -1 otherwise (the file
// is then opened again through the descriptor found, as any command would open the path).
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

}  // namespace

int write_all(int file, const void *bytes, std::size_t size, std::size_t *done)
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

namespace {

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

// Flushes a file's bytes (and what it takes to read them back) to the disk; 0 or the error.
int flush_to_disk(int file)
{
    int flushed = 0;
    do
        flushed = fdatasync(file);
    while (flushed != 0 && errno == EINTR);
    return flushed == 0 ? 0 : errno;
}

// Flushes the names made or changed in a folder. A folder the run may not read is held as
// O_PATH and can't be flushed (EBADF); a file system that keeps no folders to flush says
// EINVAL. Neither fails the run.
int flush_folder(int folder)
{
    const int error = flush_to_disk(folder);
    return error == EBADF || error == EINVAL ? 0 : error;
}

OutputResult result_of(int error, OutputStatus failed = OutputStatus::not_written)
{
    return {error == 0 ? OutputStatus::written : failed, error};
}

// Writes the copy to a FIFO or a device as it is, and flushes what is a regular file (a
// descriptor redirected to one).
OutputResult write_straight(int file, const void *bytes, std::size_t size)
{
    int error = write_all(file, bytes, size);
    struct stat about {};
    if (error == 0 && fstat(file, &about) == 0 && S_ISREG(about.st_mode))
        error = flush_to_disk(file);
    return result_of(error);
}

// --- In place -------------------------------------------------------------------------------------

// Waits for the other runs writing the same file in place (through another of its links) to
// finish, so that each leaves one whole copy in turn: an open file description's lock on the
// whole file, let go when the file is closed. A file system that takes no locks is written
// without.
void lock_whole_file(int file)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from the start, for the whole file (a length of 0)
    int locked = 0;
    do
        locked = fcntl(file, F_OFD_SETLKW, &whole);
    while (locked != 0 && errno == EINTR);
}

// Where the file system reserves no room (many FUSE and network shares), the room the copy
// needs beyond the file's end is taken by writing zeros there, flushed so that a full share
// says so now: the old picture is still whole before them, and the zeros are cut off again on
// every failure the run sees. A copy no longer than the file overwrites bytes that already
// have their room.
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
// that a full disk or a full quota leaves the file as it was. The room is reserved past the
// file's end without changing its size, so a run killed before its first byte leaves the file
// as it was too. 0 or the error.
int reserve_room(int file, off_t existing_size, std::size_t size)
{
    int reserved = 0;
    do
        reserved = fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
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

// Writes the copy over the regular file open on `file`, under the lock: the room reserved
// first, the bytes from the start, whatever the file held beyond them cut off, and the file
// flushed. The file is as it was on every failure before the first byte is written; after it,
// it is said to be damaged.
OutputResult write_in_place(Descriptor file, const void *bytes, std::size_t size)
{
    lock_whole_file(file.get());
    // Its size once this run has it to itself: another run may have written it meanwhile.
    struct stat existing {};
    if (fstat(file.get(), &existing) != 0)
        return result_of(errno);
    if (const int error = reserve_room(file.get(), existing.st_size, size); error != 0)
        return result_of(error);
    std::size_t done = 0;
    int error = write_all(file.get(), bytes, size, &done);
    if (error != 0 && done == 0) {
        // Nothing overwritten yet: only the room reserved is given back.
        const int cut = ftruncate(file.get(), existing.st_size);
        static_cast<void>(cut);
        return result_of(error);
    }
    if (error == 0 && ftruncate(file.get(), static_cast<off_t>(size)) != 0)
        error = errno;
    if (error == 0)
        error = flush_to_disk(file.get());
    if (const int closed = file.close(); error == 0)
        error = closed;
    return result_of(error, OutputStatus::damaged);
}

// --- The copy beside the output -------------------------------------------------------------------

// The copy beside the output before it has the output's name: an unnamed file, or one with a
// hidden name where the file system makes no unnamed files (or there is no /proc to link it).
struct Copy {
    int folder = -1;  // not owned
    bool may_hide = true;  // false in a folder whose names can't be removed
    Descriptor file;
    char hidden_name[NAME_MAX + 1] = {};  // "" while it has no name

    Copy() = default;
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    ~Copy() { discard(); }

    // A copy not used goes: its hidden name, flushed so that a power cut after the run does
    // not bring it back, and its file.
    void discard()
    {
        if (hidden_name[0] != '\0' && unlinkat(folder, hidden_name, 0) == 0)
            flush_folder(folder);
        hidden_name[0] = '\0';
        file.reset();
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
// through /proc, else under a hidden name where the copy may hide, which is readable by its
// owner alone when it is to replace a file (others could open it by its name before it has the
// file's own mode). Says in `unnamed` whether the folder makes unnamed files. 0 or the error;
// 0 and no file where it may not hide.
int make_copy_file(Copy &copy, const char *name, bool replacing, bool &unnamed)
{
    copy.file.reset(openat(copy.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    struct stat link {};
    unnamed = true;
    if (copy.file.is_open() && fstatat(AT_FDCWD, OpenFileLink(copy.file.get()).path, &link, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    // Only a file system without unnamed files, or a run without /proc, gets a hidden name:
    // any other failure (no right to write in the folder, a read-only file system) would be
    // the same for it.
    if (!copy.file.is_open() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
    copy.file.reset();
    unnamed = false;
    if (!copy.may_hide)
        return 0;
    const mode_t mode = replacing ? 0600 : 0666;
    return take_hidden_name(copy, name, [&](const char *hidden) {
        copy.file.reset(openat(copy.folder, hidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        return copy.file.is_open() ? 0 : errno;
    });
}

// The inode flags a file keeps when the shell's ">" writes it and that a new file may not
// have: no secure deletion, undeletable, compressed, synchronous, not dumped, no access times,
// not compressed, data journalled, no tail merging, no copy on write. Append-only and
// immutable files can't be opened for writing at all.
constexpr int kept_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                           FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL;

// Gives the copy the replaced file's inode flags; false if the copy can't have them exactly.
// A file system without flags has none to keep.
bool give_inode_flags(int file, int copy)
{
    int flags = 0, copy_flags = 0;
    if (ioctl(file, FS_IOC_GETFLAGS, &flags) != 0)
        return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
    if (ioctl(copy, FS_IOC_GETFLAGS, &copy_flags) != 0)
        return false;
    if ((flags & kept_flags) == (copy_flags & kept_flags))
        return true;
    int wanted = (copy_flags & ~kept_flags) | (flags & kept_flags);
    return ioctl(copy, FS_IOC_SETFLAGS, &wanted) == 0 && ioctl(copy, FS_IOC_GETFLAGS, &copy_flags) == 0 &&
           (copy_flags & kept_flags) == (flags & kept_flags);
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

// Gives the copy each extended attribute of the replaced file it lacks or has another value
// of (the user's, an ACL, and the trusted ones where the run may see them, as root); true if
// the copy then has exactly the file's, and none besides (those its folder gives every new
// file, a default ACL or a label from the policy, would change the file).
bool give_attributes(int file, int copy)
{
    char names[4096], copy_names[4096];
    const ssize_t length = attribute_names(file, names);
    if (length < 0)
        return false;
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char *name = names + at;
        char value[4096], copy_value[4096];
        const ssize_t size = fgetxattr(file, name, value, sizeof value);
        if (size < 0)
            return false;
        if (fgetxattr(copy, name, copy_value, sizeof copy_value) == size &&
            std::memcmp(value, copy_value, static_cast<std::size_t>(size)) == 0)
            continue;
        if (fsetxattr(copy, name, value, static_cast<std::size_t>(size), 0) != 0)
            return false;
    }
    // Every name of the file is the copy's now: the same length of names is the same names.
    return attribute_names(copy, copy_names) == length;
}

// Gives the copy the replaced file's inode flags, extended attributes, owner, group and mode
// bits but set-user-ID and set-group-ID, which come after its bytes; false if the run can't
// give it all of them exactly.
bool give_what_the_file_has(int file, int copy, const struct stat &existing)
{
    if (!give_inode_flags(file, copy) || !give_attributes(file, copy))
        return false;
    struct stat made {};
    if (fstat(copy, &made) != 0)
        return false;
    if ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
        (fchown(copy, existing.st_uid, existing.st_gid) != 0 || fstat(copy, &made) != 0))
        return false;
    // After the owner, since a change of owner clears the set-ID bits.
    const mode_t mode = existing.st_mode & 01777;
    if ((made.st_mode & 07777) != mode && (fchmod(copy, mode) != 0 || fstat(copy, &made) != 0))
        return false;
    return made.st_uid == existing.st_uid && made.st_gid == existing.st_gid && (made.st_mode & 07777) == mode;
}

// The set-user-ID and set-group-ID bits of the replaced file, given to the copy once its
// bytes are written, and then cleared wherever the kernel clears them when the shell's ">"
// truncates and writes a file (for a writer without CAP_FSETID): a truncation to its own
// size makes the kernel apply that very rule. 0 or the error.
int give_set_id_bits(int copy, const struct stat &existing, std::size_t size)
{
    const mode_t mode = existing.st_mode & 07777;
    if ((mode & (S_ISUID | S_ISGID)) == 0)
        return 0;
    if (fchmod(copy, mode) != 0 || ftruncate(copy, static_cast<off_t>(size)) != 0)
        return errno;
    return 0;
}

// Gives the unnamed copy the name `name` in its folder; 0 or the error.
int link_unnamed(const Copy &copy, const char *name)
{
    return linkat(AT_FDCWD, OpenFileLink(copy.file.get()).path, copy.folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                                          : errno;
}

// Writes the copy to its file, flushes it to the disk (a power cut after its name is given
// must find the copy's bytes, not an empty file), gives it the output's name in one step, and
// flushes the folder, so that the name is on the disk too before the run says it is done.
// `existing` is the replaced file, or null for a new one.
int write_and_name(Copy &copy, const char *name, const struct stat *existing, const void *bytes, std::size_t size)
{
    int error = write_all(copy.file.get(), bytes, size);
    if (error == 0 && existing != nullptr)
        error = give_set_id_bits(copy.file.get(), *existing, size);
    if (error == 0)
        error = flush_to_disk(copy.file.get());
    if (error != 0)
        return error;
    if (copy.hidden_name[0] == '\0') {
        // A new file takes its name at once, and then never exists half-written under any
        // name; unless one has appeared there meanwhile, which the rename replaces. Else the
        // copy is linked under a hidden name for just the two calls up to its rename. Only file
        // systems that make no unnamed files report write errors on closing.
        const int linked = existing != nullptr ? EEXIST : link_unnamed(copy, name);
        if (linked == 0)
            return flush_folder(copy.folder);
        if (linked != EEXIST || !copy.may_hide)
            return linked;
        error = take_hidden_name(copy, name, [&](const char *hidden) { return link_unnamed(copy, hidden); });
    } else {
        // Closed before the rename, so that an error only closing reports (as on a network
        // file system) is never renamed in.
        error = copy.file.close();
    }
    if (error == 0 && renameat(copy.folder, copy.hidden_name, copy.folder, name) != 0)
        error = errno;
    if (error != 0)
        return error;
    copy.hidden_name[0] = '\0';  // it is the output now
    return flush_folder(copy.folder);
}

// Makes the output's file at its name and writes the copy there, as the shell's ">" does: for
// a folder where a name, once made, can't be taken away again.
OutputResult write_at_name(int folder, const char *name, const void *bytes, std::size_t size)
{
    Descriptor file(openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
    if (!file.is_open())
        return {OutputStatus::not_opened, errno};
    int error = write_all(file.get(), bytes, size);
    if (error == 0)
        error = flush_to_disk(file.get());
    if (const int closed = file.close(); error == 0)
        error = closed;
    return result_of(error == 0 ? flush_folder(folder) : error);
}

// --- A named output -------------------------------------------------------------------------------

// Opens the file now at `name` in `folder` for writing, never making one: ENOENT if there is
// none, so a file deleted since the output was found stays deleted. The first open does not
// wait: a FIFO nobody reads yet (ENXIO) is opened again, waiting for its reader as the shell's
// ">" does. In a sticky folder, where the kernel refuses files and FIFOs planted by another
// user (fs.protected_regular, fs.protected_fifos) only to opens that may create, every file is
// opened again as the shell's ">" opens it, so that the kernel refuses for this command what
// it refuses for every other. A file replaced under the run's feet (by another run's rename, or
// no link left once opened) is let go, and what is there now is looked at again. 0 or the
// error, with what it is in `now`.
int open_existing(int folder, const char *name, bool sticky, Descriptor &file, struct stat &now)
{
    constexpr int looks = 10;
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    for (int look = 1;; ++look) {
        Descriptor first(openat(folder, name, flags | O_NONBLOCK));
        if (!first.is_open() && errno != ENXIO)
            return errno;
        if (first.is_open() && !sticky)
            file = std::move(first);
        else
            file.reset(openat(folder, name, flags | (sticky ? O_CREAT : 0), 0666));
        if (!file.is_open() || fstat(file.get(), &now) != 0)
            return errno;
        // Written as any file is, waiting while a pipe is full.
        const int status = fcntl(file.get(), F_GETFL);
        if (status >= 0 && (status & O_NONBLOCK) != 0)
            fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK);
        struct stat seen {};
        const bool same = !first.is_open() || (fstat(first.get(), &seen) == 0 && seen.st_dev == now.st_dev &&
                                                seen.st_ino == now.st_ino);
        if ((same && now.st_nlink > 0) || look == looks)
            return 0;
    }
}

// What writing a named output works with, once gathered: the facts, and what was opened and
// made to find them.
struct Gathered {
    OutputFacts facts;
    int error = 0;  // why the existing file can't be opened, the copy's file not made, or EFBIG
    bool too_big = false;  // the copy is over the file-size limit
    Descriptor existing_file;
    struct stat existing {};
    Copy copy;
};

bool folder_is_fixed(int folder)
{
    struct statx about {};
    constexpr unsigned fixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return statx(folder, "", AT_EMPTY_PATH, 0, &about) == 0 &&
           (about.stx_attributes & about.stx_attributes_mask & fixed) != 0;
}

// Gathers the facts of a named output, opening the file at its name and, where the facts leave
// room for one, making the copy's file beside it and giving it what the file has. A copy over
// the file-size limit stops it before any file is made.
void gather(int folder, const char *name, std::size_t size, Gathered &gathered)
{
    OutputFacts &facts = gathered.facts;
    struct stat folder_about {};
    const bool sticky = fstat(folder, &folder_about) == 0 && (folder_about.st_mode & S_ISVTX) != 0;
    gathered.error = open_existing(folder, name, sticky, gathered.existing_file, gathered.existing);
    facts.exists = gathered.error == 0;
    if (!facts.exists && gathered.error != ENOENT)
        return;
    facts.regular = facts.exists && S_ISREG(gathered.existing.st_mode);
    facts.links = facts.exists ? static_cast<unsigned long>(gathered.existing.st_nlink) : 0;
    gathered.error = facts.exists && !facts.regular ? 0 : check_file_size_limit(size);
    gathered.too_big = gathered.error != 0;
    if (gathered.too_big)
        return;
    facts.folder_fixed = folder_is_fixed(folder);
    if (!wants_copy_beside(facts))
        return;
    Copy &copy = gathered.copy;
    copy.folder = folder;
    copy.may_hide = !facts.folder_fixed;
    const int made = make_copy_file(copy, name, facts.exists, facts.unnamed_files);
    facts.copy_made = made == 0 && copy.file.is_open();
    if (!facts.exists)
        gathered.error = made;
    facts.copy_has_all = facts.copy_made && facts.exists &&
                         give_what_the_file_has(gathered.existing_file.get(), copy.file.get(), gathered.existing);
}

// Writes a named output the one way its facts choose.
OutputResult write_named(int folder, const char *name, const void *bytes, std::size_t size)
{
    Gathered gathered;
    gather(folder, name, size, gathered);
    if (gathered.too_big)
        return {OutputStatus::not_written, gathered.error};
    switch (choose_output_way(gathered.facts)) {
    case OutputWay::refused:
        break;
    case OutputWay::straight:
        return write_straight(gathered.existing_file.get(), bytes, size);
    case OutputWay::in_place:
        gathered.copy.discard();  // gone before the file is overwritten
        return write_in_place(std::move(gathered.existing_file), bytes, size);
    case OutputWay::new_beside:
        return result_of(write_and_name(gathered.copy, name, nullptr, bytes, size));
    case OutputWay::new_at_name:
        return write_at_name(folder, name, bytes, size);
    case OutputWay::by_rename:
        gathered.existing_file.reset();
        return result_of(write_and_name(gathered.copy, name, &gathered.existing, bytes, size));
    }
    return {OutputStatus::not_opened, gathered.error};
}

// Opens the file written through again, for writing, through the O_PATH descriptor held
// (/proc/self/fd/N), so that its path is never resolved a second time: another process's
// descriptor in /proc/PID/fd stays reachable once the run is confined, and a name changed
// since is not followed. Without /proc (a chroot) the path is the only way to it. A FIFO in a
// sticky folder is opened by its name in the folder held, as the shell's ">" opens it, so
// that the kernel refuses one planted there by another user (fs.protected_fifos) as it
// refuses it to every command; it must still be the FIFO found.
Descriptor open_through(int file, int sticky_folder, const char *name, const char *path)
{
    constexpr int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    if (sticky_folder >= 0) {
        Descriptor opened(openat(sticky_folder, name, flags | O_CREAT | O_NOFOLLOW, 0666));
        struct stat found {}, now {};
        if (opened.is_open() && (fstat(file, &found) != 0 || fstat(opened.get(), &now) != 0 ||
                                 found.st_dev != now.st_dev || found.st_ino != now.st_ino)) {
            opened.reset();
            errno = ENOENT;
        }
        return opened;
    }
    Descriptor opened(open(OpenFileLink(file).path, flags));
    if (!opened.is_open() && errno == ENOENT)
        opened.reset(open(path, flags));
    return opened;
}

}  // namespace

OutputTarget find_output(const char *path)
{
    OutputTarget target;
    target.path_ = path;
    // The kernel follows the path first, with the checks it makes on links planted in shared
    // folders: what it refuses is refused here too.
    Descriptor opened(open(path, O_PATH | O_CLOEXEC));
    struct stat found {};
    bool in_proc = false;
    if ((!opened.is_open() && errno != ENOENT) || (opened.is_open() && fstat(opened.get(), &found) != 0)) {
        target.error_ = errno;
        return target;
    }
    if (opened.is_open() && S_ISDIR(found.st_mode)) {
        target.error_ = EISDIR;
        return target;
    }
    Descriptor folder = follow_to_name(path, target.name_, in_proc);
    if (!folder.is_open()) {
        target.error_ = errno != 0 ? errno : ENOENT;
        return target;
    }
    if (in_proc) {
        // /dev/stdout, /dev/fd/N and /proc's own links stand for an open file, not a name.
        target.descriptor_ = own_descriptor(target.name_, opened.get());
        if (target.descriptor_ >= 0)
            target.kind_ = OutputTarget::Kind::descriptor;
        else if (opened.is_open())
            target.kind_ = OutputTarget::Kind::through, target.file_ = std::move(opened);
        else
            target.error_ = ENOENT;
        return target;
    }
    if (opened.is_open() && !S_ISREG(found.st_mode)) {
        target.kind_ = OutputTarget::Kind::through;
        target.file_ = std::move(opened);
        struct stat folder_about {};
        if (S_ISFIFO(found.st_mode) && fstat(folder.get(), &folder_about) == 0 && (folder_about.st_mode & S_ISVTX) != 0)
            target.sticky_folder_ = std::move(folder);
        return target;
    }
    target.kind_ = OutputTarget::Kind::named;
    target.folder_ = readable_folder(std::move(folder));
    if (opened.is_open() && found.st_nlink > 1)
        target.file_ = std::move(opened);
    return target;
}

OutputResult write_output(const OutputTarget &target, const void *bytes, std::size_t size)
{
    switch (target.kind_) {
    case OutputTarget::Kind::none:
        return {OutputStatus::not_opened, target.error_};
    case OutputTarget::Kind::descriptor:
        // At the descriptor's own offset, as a shell redirection means.
        return write_straight(target.descriptor_, bytes, size);
    case OutputTarget::Kind::through: {
        Descriptor file = open_through(target.file_.get(), target.sticky_folder_.get(), target.name_, target.path_);
        struct stat opened {};
        if (!file.is_open() || fstat(file.get(), &opened) != 0)
            return {OutputStatus::not_opened, errno};
        if (!S_ISREG(opened.st_mode))
            return write_straight(file.get(), bytes, size);
        // A regular file reached through /proc (another process's, or a descriptor open for
        // reading only) has no name of its own to replace.
        if (const int error = check_file_size_limit(size); error != 0)
            return result_of(error);
        return write_in_place(std::move(file), bytes, size);
    }
    case OutputTarget::Kind::named:
        break;
    }
    return write_named(target.folder_.get(), target.name_, bytes, size);
}

}  // namespace picratio
