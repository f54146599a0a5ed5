// Writing the output file, on its own: each row makes one kind of output, writes a copy to it,
// and checks what the path holds after, what the file kept (mode, owner, links, inode), and
// that nothing else was left in the folder.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "output_file.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using picratio::OutputResult;
using picratio::OutputStatus;

const std::string old_bytes = "the old picture, which must never be half-replaced";
const std::string new_bytes(100000, 'n');
constexpr uid_t nobody = 65534;

// Finds the output and writes `bytes` to it, as a run does with nothing in between.
OutputResult write_copy(const char *path, const std::string &bytes = new_bytes)
{
    return picratio::write_output(picratio::find_output(path), bytes.data(), bytes.size());
}

// Writes in a child process running as `user` (the caller's own when it is nullopt), so that
// a test run as root can also see what an unprivileged user gets.
OutputResult write_as(std::optional<uid_t> user, const fs::path &path)
{
    if (!user)
        return write_copy(path.c_str());
    int results[2];
    if (pipe(results) != 0)
        return {OutputStatus::not_written, errno};
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        OutputResult result{OutputStatus::not_written, EPERM};
        if (setgroups(0, nullptr) == 0 && setresgid(*user, *user, *user) == 0 && setresuid(*user, *user, *user) == 0)
            result = write_copy(path.c_str());
        const ssize_t sent = write(results[1], &result, sizeof result);
        _exit(sent == sizeof result ? 0 : 1);
    }
    close(results[1]);
    OutputResult result{OutputStatus::not_written, EIO};
    if (read(results[0], &result, sizeof result) != sizeof result)
        ADD_FAILURE() << "the writing process sent no result";
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return result;
}

struct stat stat_of(const fs::path &path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}


bool is_root()
{
    return geteuid() == 0;
}

// What must hold after a row's write.
enum class Holds {
    new_copy,     // the path holds the copy
    old_file,     // the path holds the old bytes, untouched
    nothing,      // there is no file at the path
};
enum class Inode { replaced, kept, not_checked };

struct Row {
    const char *kind;
    std::function<void(const fs::path &folder)> make;  // makes "out" (and whatever it needs)
    std::optional<uid_t> run_as;                       // nullopt: the test's own user
    bool needs_root;
    OutputStatus status;
    Holds holds;
    Inode inode;
    mode_t mode;                                       // expected mode bits, or 0 not to check
    std::set<std::string> names_after;                 // the folder's entries afterwards
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.kind;
}

void make_file(const fs::path &path, mode_t mode)
{
    write_file(path, old_bytes);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void open_for(const fs::path &folder, mode_t mode)
{
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
}

const Row rows[] = {
    {"a new file gets the umask's mode", [](const fs::path &) {}, std::nullopt, false, OutputStatus::written,
     Holds::new_copy, Inode::not_checked, 0640, {"out"}},
    {"an existing 0600 file is replaced and keeps its mode", [](const fs::path &f) { make_file(f / "out", 0600); },
     std::nullopt, false, OutputStatus::written, Holds::new_copy, Inode::replaced, 0600, {"out"}},
    {"an existing 0644 file", [](const fs::path &f) { make_file(f / "out", 0644); }, std::nullopt, false,
     OutputStatus::written, Holds::new_copy, Inode::replaced, 0644, {"out"}},
    {"an existing 0755 file", [](const fs::path &f) { make_file(f / "out", 0755); }, std::nullopt, false,
     OutputStatus::written, Holds::new_copy, Inode::replaced, 0755, {"out"}},
    {"a file with a second hard link is written in place",
     [](const fs::path &f) {
         make_file(f / "out", 0640);
         fs::create_hard_link(f / "out", f / "other");
     },
     std::nullopt, false, OutputStatus::written, Holds::new_copy, Inode::kept, 0640, {"out", "other"}},
    {"a file of another owner is replaced by root with that owner",
     [](const fs::path &f) {
         make_file(f / "out", 0644);
         ASSERT_EQ(chown((f / "out").c_str(), nobody, nobody), 0);
     },
     std::nullopt, true, OutputStatus::written, Holds::new_copy, Inode::replaced, 0644, {"out"}},
    {"a writable file of another owner, for a user who can't give it away, is written in place",
     [](const fs::path &f) {
         open_for(f, 0777);
         make_file(f / "out", 0666);
     },
     nobody, true, OutputStatus::written, Holds::new_copy, Inode::kept, 0666, {"out"}},
    {"a writable file in a folder the user can't write is written in place",
     [](const fs::path &f) {
         make_file(f / "out", 0666);
         open_for(f, 0555);
     },
     nobody, true, OutputStatus::written, Holds::new_copy, Inode::kept, 0666, {"out"}},
    {"a read-only file can't be opened", [](const fs::path &f) {
         open_for(f, 0777);
         make_file(f / "out", 0444);
     },
     nobody, true, OutputStatus::not_opened, Holds::old_file, Inode::kept, 0444, {"out"}},
    {"a new file in a folder the user can't write can't be opened", [](const fs::path &f) { open_for(f, 0555); },
     nobody, true, OutputStatus::not_opened, Holds::nothing, Inode::not_checked, 0, {}},
};

class OutputKind : public testing::TestWithParam<Row> {
protected:
    TemporaryFolder folder;
};

TEST_P(OutputKind, IsWrittenAsItShouldBe)
{
    const Row &row = GetParam();
    if (row.needs_root && !is_root())
        GTEST_SKIP() << "needs root, to make files of other owners and run as another user";
    row.make(folder.path());
    const fs::path out = folder / "out";
    struct stat before {};
    const bool existed = lstat(out.c_str(), &before) == 0;

    const mode_t saved = umask(027);
    const OutputResult result = write_as(row.run_as, out);
    umask(saved);

    EXPECT_EQ(result.status, row.status) << std::strerror(result.error);
    switch (row.holds) {
    case Holds::new_copy:
        EXPECT_TRUE(read_file(out) == new_bytes);
        break;
    case Holds::old_file:
        EXPECT_EQ(read_file(out), old_bytes);
        break;
    case Holds::nothing:
        EXPECT_FALSE(fs::exists(out));
        break;
    }
    if (row.holds != Holds::nothing) {
        const struct stat after = stat_of(out);
        if (row.mode != 0) {
            EXPECT_EQ(after.st_mode & 07777, row.mode);
        }
        if (existed) {
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(after.st_nlink, before.st_nlink);
        }
        if (row.inode == Inode::replaced) {
            EXPECT_NE(after.st_ino, before.st_ino);
        } else if (row.inode == Inode::kept) {
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
    EXPECT_EQ(names_in(folder.path()), row.names_after);
    chmod(folder.path().c_str(), 0700);  // so that it can be removed
}

std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return test_name_from(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputKind, testing::ValuesIn(rows), row_name);

class OutputFile : public testing::Test {
protected:
    OutputResult write(const fs::path &path) { return write_copy(path.c_str()); }
    TemporaryFolder folder;
};

// A link stays a link, and the file it points to gets the copy, keeping its mode.
TEST_F(OutputFile, ASymbolicLinkStaysALink)
{
    fs::create_directory(folder / "real");
    make_file(folder / "real" / "photo.jpg", 0604);
    fs::create_symlink("real/photo.jpg", folder / "link");
    fs::create_symlink("link", folder / "link to link");
    ASSERT_EQ(write(folder / "link to link").status, OutputStatus::written);
    EXPECT_TRUE(fs::is_symlink(folder / "link to link"));
    EXPECT_TRUE(fs::is_symlink(folder / "link"));
    EXPECT_TRUE(read_file(folder / "real" / "photo.jpg") == new_bytes);
    EXPECT_EQ(stat_of(folder / "real" / "photo.jpg").st_mode & 07777, 0604u);
    EXPECT_EQ(names_in(folder / "real"), std::set<std::string>{"photo.jpg"});
}

// A dangling link makes the file it points to, as opening it would.
TEST_F(OutputFile, ADanglingLinkMakesItsTarget)
{
    fs::create_symlink("made.jpg", folder / "link");
    ASSERT_EQ(write(folder / "link").status, OutputStatus::written);
    EXPECT_TRUE(fs::is_symlink(folder / "link"));
    EXPECT_TRUE(read_file(folder / "made.jpg") == new_bytes);
}

// Extended attributes (the user's, and the trusted ones as root) are given to the copy that
// replaces the file, with their values.
TEST_F(OutputFile, AFileWithExtendedAttributesKeepsThemWhenReplaced)
{
    make_file(folder / "out", 0644);
    if (setxattr((folder / "out").c_str(), "user.picratio-test", "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system takes no user attributes: " << std::strerror(errno);
    const bool trusted = is_root() && setxattr((folder / "out").c_str(), "trusted.picratio-test", "too", 3, 0) == 0;
    const ino_t before = stat_of(folder / "out").st_ino;
    ASSERT_EQ(write(folder / "out").status, OutputStatus::written);
    EXPECT_TRUE(read_file(folder / "out") == new_bytes);
    EXPECT_NE(stat_of(folder / "out").st_ino, before);
    char value[8] = {};
    EXPECT_EQ(getxattr((folder / "out").c_str(), "user.picratio-test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    if (trusted) {
        char trusted_value[8] = {};
        EXPECT_EQ(getxattr((folder / "out").c_str(), "trusted.picratio-test", trusted_value, sizeof trusted_value), 3);
        EXPECT_STREQ(trusted_value, "too");
    }
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"out"});
}

// A longer old file written in place keeps none of its tail.
TEST_F(OutputFile, InPlaceOverALongerFileLeavesNoTail)
{
    write_file(folder / "out", std::string(300000, 'o'));
    fs::create_hard_link(folder / "out", folder / "other");
    ASSERT_EQ(write(folder / "out").status, OutputStatus::written);
    EXPECT_TRUE(read_file(folder / "out") == new_bytes);
}

// A copy over the file-size limit, with SIGXFSZ ignored: the error comes back, before any
// file is made or touched, through a dangling link too.
TEST_F(OutputFile, AFileSizeLimitLeavesNothingBehind)
{
    make_file(folder / "old", 0644);
    fs::create_symlink("target", folder / "dangling");
    for (const char *name : {"new", "old", "dangling"}) {
        SCOPED_TRACE(name);
        const pid_t child = fork();
        if (child == 0) {
            const rlimit limit{1000, 1000};
            std::signal(SIGXFSZ, SIG_IGN);
            const OutputResult result = setrlimit(RLIMIT_FSIZE, &limit) == 0
                                            ? write_copy((folder / name).c_str())
                                            : OutputResult{OutputStatus::written, 0};
            _exit(result.status == OutputStatus::not_written && result.error == EFBIG ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_file(folder / "old"), old_bytes);
        EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"dangling", "old"}));
    }
}

// Devices and pipes are written straight.
TEST_F(OutputFile, DevicesAndPipesAreWrittenStraight)
{
    EXPECT_EQ(write("/dev/null").status, OutputStatus::written);
    const OutputResult full = write("/dev/full");
    EXPECT_EQ(full.status, OutputStatus::not_written);
    EXPECT_EQ(full.error, ENOSPC);

    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_file(folder / "fifo"); });
    EXPECT_EQ(write(folder / "fifo").status, OutputStatus::written);
    reader.join();
    EXPECT_TRUE(received == new_bytes);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"fifo"});
}

// Writes the copy to `path` in a child whose descriptor `number` is open on `file` with
// `flags` (the file deleted after opening if asked); true if the write said it was done.
bool write_with_open_file(const fs::path &file, int flags, int number, bool deleted, const char *path)
{
    const pid_t child = fork();
    if (child == 0) {
        const int opened = open(file.c_str(), flags, 0644);
        if (opened < 0 || dup2(opened, number) != number || (deleted && unlink(file.c_str()) != 0))
            _exit(1);
        _exit(write_copy(path).status == OutputStatus::written ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// /dev/stdout and /dev/fd/N stand for the open file, not for its name: the copy goes to the
// descriptor, at its own offset, as a shell redirection means (">>" keeps what was there,
// and a deleted file gives no file of its name).
TEST_F(OutputFile, OpenFileLinksAreWrittenAtTheDescriptorsOffset)
{
    struct Case {
        const char *path;
        int flags;
        std::string holds;
    };
    const Case cases[] = {
        {"/dev/stdout", O_WRONLY | O_APPEND, old_bytes + new_bytes},
        {"/dev/fd/1", O_WRONLY | O_APPEND, old_bytes + new_bytes},
        {"/dev/stdout", O_WRONLY | O_TRUNC, new_bytes},
        {"/proc/self/fd/1", O_WRONLY | O_TRUNC, new_bytes},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(std::string(each.path) + (each.flags & O_APPEND ? " >>" : " >"));
        make_file(folder / "redirected", 0644);
        const ino_t before = stat_of(folder / "redirected").st_ino;
        EXPECT_TRUE(write_with_open_file(folder / "redirected", each.flags, 1, false, each.path));
        EXPECT_TRUE(read_file(folder / "redirected") == each.holds);
        EXPECT_EQ(stat_of(folder / "redirected").st_ino, before);
        EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"redirected"});
    }
    EXPECT_TRUE(write_with_open_file(folder / "gone", O_WRONLY | O_CREAT, 3, true, "/dev/fd/3"));
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"redirected"});
}

// A name as long as a name can be still gets a hidden name beside it (cut to fit) for the
// moment before its rename, so it is replaced like any other.
TEST_F(OutputFile, ALongestNameIsReplacedByRename)
{
    const fs::path out = folder / (std::string(251, 'x') + ".jpg");
    make_file(out, 0640);
    const ino_t before = stat_of(out).st_ino;
    ASSERT_EQ(write(out).status, OutputStatus::written);
    EXPECT_TRUE(read_file(out) == new_bytes);
    EXPECT_NE(stat_of(out).st_ino, before);
    EXPECT_EQ(names_in(folder.path()).size(), 1u);
}

// A folder's default ACL would give a new file an ACL that the file it replaces hasn't: such
// a file is written in place, and keeps having none; one that has the folder's ACL keeps it.
TEST_F(OutputFile, AFolderDefaultAclIsNotGivenToTheReplacedFile)
{
    fs::create_directory(folder / "shared");
    make_file(folder / "shared" / "out", 0640);
    if (!fs::exists("/usr/bin/setfacl") ||
        run_program("/usr/bin/setfacl", {"-d", "-m", "u:65534:rwx", "shared"}, folder.path()).status != 0)
        GTEST_SKIP() << "no setfacl (package acl), or no ACLs on this file system";
    const ino_t before = stat_of(folder / "shared" / "out").st_ino;
    ASSERT_EQ(write(folder / "shared" / "out").status, OutputStatus::written);
    EXPECT_TRUE(read_file(folder / "shared" / "out") == new_bytes);
    EXPECT_EQ(stat_of(folder / "shared" / "out").st_ino, before);
    EXPECT_EQ(getxattr((folder / "shared" / "out").c_str(), "system.posix_acl_access", nullptr, 0), -1);
    EXPECT_EQ(stat_of(folder / "shared" / "out").st_mode & 07777, 0640u);
    // A file made since, with the ACL the folder gave it, is replaced by rename, and its copy
    // has that ACL, value for value.
    make_file(folder / "shared" / "since", 0640);
    const auto acl_of = [](const fs::path &path) {
        char value[256] = {};
        const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
        return std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0);
    };
    const std::string acl = acl_of(folder / "shared" / "since");
    EXPECT_FALSE(acl.empty());
    const ino_t made = stat_of(folder / "shared" / "since").st_ino;
    ASSERT_EQ(write(folder / "shared" / "since").status, OutputStatus::written);
    EXPECT_NE(stat_of(folder / "shared" / "since").st_ino, made);
    EXPECT_EQ(acl_of(folder / "shared" / "since"), acl);
    EXPECT_EQ(stat_of(folder / "shared" / "since").st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(folder / "shared"), (std::set<std::string>{"out", "since"}));
}

// One of the kernel's fs.protected_* settings, given a value for the test and put back when
// the test ends, however it ends. Other tests running meanwhile see it too, so it is set
// only around the few calls that need it.
class KernelSetting {
public:
    KernelSetting(const char *name, const char *value) : path_(std::string("/proc/sys/fs/") + name)
    {
        std::FILE *file = std::fopen(path_.c_str(), "r+");
        if (file == nullptr) {
            why_not_ = path_ + " can't be changed here: " + std::strerror(errno);
            return;
        }
        char old[16] = {};
        if (std::fgets(old, sizeof old, file) != nullptr)
            saved_ = old;
        std::fclose(file);
        if (saved_.empty() || !put(value))
            why_not_ = path_ + " can't be changed here";
    }
    ~KernelSetting()
    {
        if (why_not_.empty())
            put(saved_.c_str());
    }
    KernelSetting(const KernelSetting &) = delete;
    KernelSetting &operator=(const KernelSetting &) = delete;
    const std::string &why_not() const { return why_not_; }

private:
    bool put(const char *value) const
    {
        std::FILE *file = std::fopen(path_.c_str(), "w");
        const bool put = file != nullptr && std::fputs(value, file) >= 0;
        return file != nullptr && std::fclose(file) == 0 && put;
    }
    std::string path_, saved_, why_not_;
};

// Runs `command` (with the file as $1) in /bin/sh as `user` (the caller's own when nullopt).
bool shell_as(std::optional<uid_t> user, const char *command, const fs::path &path)
{
    const pid_t child = fork();
    if (child == 0) {
        if (user && (setgroups(0, nullptr) != 0 || setresgid(*user, *user, *user) != 0 ||
                     setresuid(*user, *user, *user) != 0))
            _exit(2);
        execl("/bin/sh", "sh", "-c", command, "sh", path.c_str(), static_cast<char *>(nullptr));
        _exit(2);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the kernel refuses to follow a link planted by another user in a shared folder (as
// /tmp's are), the command does not follow it either.
TEST_F(OutputFile, ALinkTheKernelWontFollowIsNotFollowed)
{
    if (!is_root())
        GTEST_SKIP() << "needs root, to plant a link of another user";
    make_file(folder / "victim", 0644);
    fs::create_directory(folder / "shared");
    ASSERT_EQ(chmod((folder / "shared").c_str(), 01777), 0);
    open_for(folder.path(), 0755);
    fs::create_symlink(folder / "victim", folder / "shared" / "planted");
    ASSERT_EQ(lchown((folder / "shared" / "planted").c_str(), nobody, nobody), 0);
    const KernelSetting protected_symlinks("protected_symlinks", "1");
    if (!protected_symlinks.why_not().empty())
        GTEST_SKIP() << protected_symlinks.why_not();
    EXPECT_EQ(write(folder / "shared" / "planted").status, OutputStatus::not_opened);
    EXPECT_EQ(read_file(folder / "victim"), old_bytes);
}

// A file planted by another user in a shared sticky folder: refused wherever the kernel
// refuses the shell's ">>" (fs.protected_regular, 1 for world-writable folders, 2 for
// group-writable ones too), for root and for another user alike; the file untouched then,
// and never given to its planter by root's rename.
TEST_F(OutputFile, AFilePlantedInASharedFolderIsRefusedAsTheShellRefusesIt)
{
    if (!is_root())
        GTEST_SKIP() << "needs root, to plant files of other users";
    constexpr uid_t planter = 65533;
    open_for(folder.path(), 0755);
    struct Case {
        const char *protection;
        mode_t folder_mode;
        std::optional<uid_t> writer;
    };
    const Case cases[] = {
        {"0", 01777, std::nullopt}, {"1", 01777, std::nullopt}, {"1", 01777, nobody}, {"1", 01771, std::nullopt},
        {"2", 01771, std::nullopt}, {"2", 01771, nobody},       {"2", 01777, nobody},
    };
    int refused = 0;
    for (const Case &each : cases) {
        SCOPED_TRACE(testing::Message() << "protected_regular " << each.protection << ", folder "
                                        << std::oct << each.folder_mode << std::dec << ", as "
                                        << (each.writer ? "another user" : "root"));
        const fs::path shared = folder / "shared";
        fs::remove_all(shared);
        fs::create_directory(shared);
        ASSERT_EQ(chown(shared.c_str(), 0, planter), 0);
        ASSERT_EQ(chmod(shared.c_str(), each.folder_mode), 0);
        make_file(shared / "planted", 0666);
        ASSERT_EQ(chown((shared / "planted").c_str(), planter, planter), 0);
        bool shell_opens = false;
        OutputResult result;
        {
            const KernelSetting protected_regular("protected_regular", each.protection);
            if (!protected_regular.why_not().empty())
                GTEST_SKIP() << protected_regular.why_not();
            shell_opens = shell_as(each.writer, "{ : >> \"$1\"; } 2>/dev/null", shared / "planted");
            result = write_as(each.writer, shared / "planted");
        }
        refused += !shell_opens;
        const struct stat after = stat_of(shared / "planted");
        if (shell_opens) {
            EXPECT_EQ(result.status, OutputStatus::written);
        } else {
            EXPECT_EQ(result.status, OutputStatus::not_opened);
            EXPECT_EQ(result.error, EACCES);
            EXPECT_EQ(read_file(shared / "planted"), old_bytes);
        }
        EXPECT_EQ(after.st_uid, planter);
        EXPECT_EQ(names_in(shared), std::set<std::string>{"planted"});
    }
    EXPECT_GE(refused, 4) << "the kernel refused fewer cases than its settings say";
}

// A FIFO planted by another user in a shared sticky folder, with nobody reading it: refused
// at once under fs.protected_fifos, as the shell's ">" is, rather than waited on.
TEST_F(OutputFile, AFifoPlantedInASharedFolderIsRefusedWithoutWaiting)
{
    if (!is_root())
        GTEST_SKIP() << "needs root, to plant a FIFO of another user";
    constexpr uid_t planter = 65533;
    open_for(folder.path(), 0755);
    fs::create_directory(folder / "shared");
    ASSERT_EQ(chmod((folder / "shared").c_str(), 01777), 0);
    ASSERT_EQ(mkfifo((folder / "shared" / "planted").c_str(), 0666), 0);
    ASSERT_EQ(chown((folder / "shared" / "planted").c_str(), planter, planter), 0);
    const KernelSetting protected_fifos("protected_fifos", "1");
    if (!protected_fifos.why_not().empty())
        GTEST_SKIP() << protected_fifos.why_not();
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);  // a run that waits for a reader is ended, and fails the test
        const OutputResult result = write_copy((folder / "shared" / "planted").c_str());
        _exit(result.status == OutputStatus::not_opened && result.error == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(OutputFile, MissingFoldersAndFoldersCantBeOpened)
{
    EXPECT_EQ(write(folder / "no" / "such" / "out").status, OutputStatus::not_opened);
    EXPECT_EQ(write(folder.path()).status, OutputStatus::not_opened);
    EXPECT_EQ(write(folder.path().string() + "/").status, OutputStatus::not_opened);
    EXPECT_TRUE(names_in(folder.path()).empty());
}

}  // namespace

// What finding the output holds for confinement, for each kind of output: the folder where
// the copy is made (read-only, to flush it), the file written through or in place (O_PATH),
// and nothing made, changed or opened for writing.
TEST_F(OutputFile, FindingHoldsOnlyWhatWritingNeeds)
{
    make_file(folder / "single", 0644);
    make_file(folder / "linked", 0644);
    fs::create_hard_link(folder / "linked", folder / "second");
    fs::create_symlink("made.jpg", folder / "dangling");
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    const std::set<std::string> names = names_in(folder.path());
    struct Case {
        std::string path;
        bool folder, file;
    };
    const Case cases[] = {
        {(folder / "new").string(), true, false},     {(folder / "single").string(), true, false},
        {(folder / "linked").string(), true, true},   {(folder / "dangling").string(), true, false},
        {(folder / "fifo").string(), false, true},    {"/dev/null", false, true},
        {(folder / "no" / "out").string(), false, false}, {"/dev/stdout", false, false},
    };
    const auto is_path_only = [](int descriptor) { return (fcntl(descriptor, F_GETFL) & O_PATH) == O_PATH; };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.path);
        const picratio::OutputTarget target = picratio::find_output(each.path.c_str());
        EXPECT_EQ(target.folder() >= 0, each.folder);
        EXPECT_EQ(target.file() >= 0, each.file);
        if (target.folder() >= 0) {
            EXPECT_EQ(fcntl(target.folder(), F_GETFL) & O_ACCMODE, O_RDONLY);
        }
        if (target.file() >= 0) {
            EXPECT_TRUE(is_path_only(target.file()));
        }
    }
    EXPECT_EQ(names_in(folder.path()), names);
    EXPECT_EQ(read_file(folder / "single"), old_bytes);
}

// Another run's copy renamed over the output after this run found it: the name is looked at
// again when writing, and what is there now is replaced by rename, never overwritten in place.
TEST_F(OutputFile, AFileReplacedAfterItWasFoundIsReplacedByRename)
{
    make_file(folder / "out", 0644);
    const picratio::OutputTarget target = picratio::find_output((folder / "out").c_str());
    write_file(folder / "theirs", "another run's copy");
    fs::rename(folder / "theirs", folder / "out");
    const ino_t theirs = stat_of(folder / "out").st_ino;
    ASSERT_EQ(picratio::write_output(target, new_bytes.data(), new_bytes.size()).status, OutputStatus::written);
    EXPECT_TRUE(read_file(folder / "out") == new_bytes);
    EXPECT_NE(stat_of(folder / "out").st_ino, theirs);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"out"});
}

// A folder that was missing when the output was found is an open error, even if it is made
// before the copy is written: writing uses only what finding held.
TEST_F(OutputFile, AFolderMadeAfterFindingIsNotWritten)
{
    const picratio::OutputTarget target = picratio::find_output((folder / "later" / "out").c_str());
    fs::create_directory(folder / "later");
    const OutputResult result = picratio::write_output(target, new_bytes.data(), new_bytes.size());
    EXPECT_EQ(result.status, OutputStatus::not_opened);
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_TRUE(names_in(folder / "later").empty());
}

namespace {

using picratio::OutputFacts;
using picratio::OutputWay;

// The decision alone, from facts written out: no disk involved.
TEST(OutputDecision, EachSetOfFactsChoosesItsWay)
{
    struct Case {
        const char *what;
        OutputFacts facts;
        bool wants_copy;
        OutputWay way;
    };
    // exists, regular, links, folder_fixed, unnamed_files, copy_made, copy_has_all
    const Case cases[] = {
        {"a new file", {false, false, 0, false, true, true, false}, true, OutputWay::new_beside},
        {"a new file without unnamed files", {false, false, 0, false, false, true, false}, true, OutputWay::new_beside},
        {"a new file where none can be made", {false, false, 0, false, true, false, false}, true, OutputWay::refused},
        {"a new file in an append-only folder", {false, false, 0, true, true, true, false}, true, OutputWay::new_beside},
        {"a new file in an append-only folder without unnamed files", {false, false, 0, true, false, false, false},
         false, OutputWay::new_at_name},
        {"a new file in an immutable folder", {false, false, 0, true, true, false, false}, true, OutputWay::refused},
        {"a FIFO put there since", {true, false, 1, false, true, false, false}, false, OutputWay::straight},
        {"a file with one link, the copy has all", {true, true, 1, false, true, true, true}, true, OutputWay::by_rename},
        {"a file with one link, the copy lacks some", {true, true, 1, false, true, true, false}, true,
         OutputWay::in_place},
        {"a file with one link, no copy can be made", {true, true, 1, false, true, false, false}, true,
         OutputWay::in_place},
        {"a file with two links", {true, true, 2, false, true, true, true}, false, OutputWay::in_place},
        {"a file in an append-only folder", {true, true, 1, true, true, true, true}, false, OutputWay::in_place},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_EQ(picratio::wants_copy_beside(each.facts), each.wants_copy);
        EXPECT_EQ(picratio::choose_output_way(each.facts), each.way);
    }
}

// An inode flag set on `path` for the time of a test and cleared when it ends, so that the
// folder can be removed.
class InodeFlag {
public:
    InodeFlag(const fs::path &path, int flag) : path_(path), flag_(flag)
    {
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        int flags = 0;
        set_ = file >= 0 && ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= flag, ioctl(file, FS_IOC_SETFLAGS, &flags) == 0);
        if (!set_)
            why_not_ = std::strerror(errno);
        if (file >= 0)
            close(file);
    }
    ~InodeFlag()
    {
        const int file = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        int flags = 0;
        if (set_ && file >= 0 && ioctl(file, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~flag_;
            ioctl(file, FS_IOC_SETFLAGS, &flags);
        }
        if (file >= 0)
            close(file);
    }
    InodeFlag(const InodeFlag &) = delete;
    InodeFlag &operator=(const InodeFlag &) = delete;
    bool set() const { return set_; }
    const std::string &why_not() const { return why_not_; }

private:
    fs::path path_;
    int flag_;
    bool set_ = false;
    std::string why_not_;
};

int inode_flags_of(const fs::path &path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    EXPECT_EQ(ioctl(file, FS_IOC_GETFLAGS, &flags), 0) << path;
    close(file);
    return flags;
}

// In a folder whose names can't be removed or replaced (chattr +a, +i), an existing file is
// written in place, as the shell does, and nothing is left that nobody could remove; a new
// file is made in an append-only folder, and can't be in an immutable one.
TEST_F(OutputFile, AnAppendOnlyOrImmutableFolderIsWrittenInPlace)
{
    if (!is_root())
        GTEST_SKIP() << "needs root, to make a folder append-only or immutable";
    struct Case {
        const char *what;
        int flag;
        OutputStatus new_file;
    };
    const Case cases[] = {{"append-only", FS_APPEND_FL, OutputStatus::written},
                          {"immutable", FS_IMMUTABLE_FL, OutputStatus::not_opened}};
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        const fs::path fixed = folder / each.what;
        fs::create_directory(fixed);
        make_file(fixed / "out", 0644);
        const ino_t before = stat_of(fixed / "out").st_ino;
        const InodeFlag flag(fixed, each.flag);
        if (!flag.set())
            GTEST_SKIP() << "this file system takes no " << each.what << " folders: " << flag.why_not();
        EXPECT_EQ(write(fixed / "out").status, OutputStatus::written);
        EXPECT_TRUE(read_file(fixed / "out") == new_bytes);
        EXPECT_EQ(stat_of(fixed / "out").st_ino, before);
        EXPECT_EQ(write(fixed / "new").status, each.new_file);
        const std::set<std::string> names =
            each.new_file == OutputStatus::written ? std::set<std::string>{"new", "out"} : std::set<std::string>{"out"};
        EXPECT_EQ(names_in(fixed), names);
    }
}

// The inode flags a file has (chattr s, u, S, d, A) are the copy's too, and a flag the folder
// gives every new file (d) is not given to the copy of a file without it.
TEST_F(OutputFile, InodeFlagsAreKeptAsTheShellKeepsThem)
{
    const std::pair<const char *, int> flags[] = {{"s", FS_SECRM_FL}, {"u", FS_UNRM_FL}, {"S", FS_SYNC_FL},
                                                  {"d", FS_NODUMP_FL}, {"A", FS_NOATIME_FL}};
    int tried = 0;
    for (const auto &[letter, flag] : flags) {
        SCOPED_TRACE(letter);
        make_file(folder / "out", 0644);
        {
            const InodeFlag set(folder / "out", flag);
            if (!set.set())
                continue;  // not a flag of this file system
            ++tried;
            ASSERT_EQ(write(folder / "out").status, OutputStatus::written);
            EXPECT_TRUE(read_file(folder / "out") == new_bytes);
            EXPECT_EQ(inode_flags_of(folder / "out") & flag, flag);
        }
        fs::remove(folder / "out");
        EXPECT_TRUE(names_in(folder.path()).empty());
    }
    if (tried == 0)
        GTEST_SKIP() << "this file system keeps none of the flags";
    fs::create_directory(folder / "nodump");
    make_file(folder / "nodump" / "out", 0644);
    const InodeFlag nodump(folder / "nodump", FS_NODUMP_FL);
    if (!nodump.set())
        return;
    ASSERT_EQ(write(folder / "nodump" / "out").status, OutputStatus::written);
    EXPECT_EQ(inode_flags_of(folder / "nodump" / "out") & FS_NODUMP_FL, 0);
}

// A set-user-ID or set-group-ID file replaced keeps the bits the shell's ">" leaves it: all of
// them when root writes it, none (but a set-group-ID bit without group execution) when its
// owner does, since the kernel clears them for a writer without CAP_FSETID.
TEST_F(OutputFile, SetIdBitsAreLeftAsTheShellLeavesThem)
{
    if (!is_root())
        GTEST_SKIP() << "needs root, to write as root and as the files' owner";
    open_for(folder.path(), 0777);
    for (const mode_t mode : {04755u, 02755u, 02745u, 06750u})
    for (const std::optional<uid_t> writer : {std::optional<uid_t>(), std::optional<uid_t>(nobody)}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode << std::dec << (writer ? " by its owner" : " by root"));
        for (const char *name : {"shell", "out"}) {
            make_file(folder / name, 0644);
            ASSERT_EQ(chown((folder / name).c_str(), nobody, nobody), 0);
            ASSERT_EQ(chmod((folder / name).c_str(), mode), 0);
        }
        ASSERT_TRUE(shell_as(writer, "echo a copy > \"$1\"", folder / "shell"));
        EXPECT_EQ(write_as(writer, folder / "out").status, OutputStatus::written);
        EXPECT_TRUE(read_file(folder / "out") == new_bytes);
        EXPECT_EQ(stat_of(folder / "out").st_mode & 07777, stat_of(folder / "shell").st_mode & 07777);
        EXPECT_EQ(stat_of(folder / "out").st_uid, nobody);
    }
}

// A name deleted after the output was found stays deleted when the write then fails (the
// copy over a file-size limit), and gets a new file when it succeeds.
TEST_F(OutputFile, ANameDeletedAfterItWasFoundStaysDeleted)
{
    make_file(folder / "out", 0644);
    const pid_t child = fork();
    if (child == 0) {
        const rlimit limit{1000, 1000};
        std::signal(SIGXFSZ, SIG_IGN);
        const picratio::OutputTarget target = picratio::find_output((folder / "out").c_str());
        fs::remove(folder / "out");
        const OutputResult result = setrlimit(RLIMIT_FSIZE, &limit) == 0
                                        ? picratio::write_output(target, new_bytes.data(), new_bytes.size())
                                        : OutputResult{OutputStatus::written, 0};
        _exit(result.status == OutputStatus::not_written && result.error == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(names_in(folder.path()).empty());

    make_file(folder / "out", 0644);
    const picratio::OutputTarget target = picratio::find_output((folder / "out").c_str());
    fs::remove(folder / "out");
    ASSERT_EQ(picratio::write_output(target, new_bytes.data(), new_bytes.size()).status, OutputStatus::written);
    EXPECT_TRUE(read_file(folder / "out") == new_bytes);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"out"});
}

// A FIFO made at the name after a missing output was found is written straight, not replaced.
TEST_F(OutputFile, AFifoMadeAfterFindingIsWrittenStraight)
{
    const picratio::OutputTarget target = picratio::find_output((folder / "out").c_str());
    ASSERT_EQ(mkfifo((folder / "out").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_file(folder / "out"); });
    EXPECT_EQ(picratio::write_output(target, new_bytes.data(), new_bytes.size()).status, OutputStatus::written);
    reader.join();
    EXPECT_TRUE(received == new_bytes);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"out"});
}

// A file reached through a descriptor open for reading only, this process's or another's
// (/proc/PID/fd/N), is opened again through what finding held and written in place.
TEST_F(OutputFile, AFileReachedThroughProcIsWrittenInPlace)
{
    make_file(folder / "held", 0644);
    const ino_t before = stat_of(folder / "held").st_ino;
    const int reading = open((folder / "held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int written = open((folder / "held").c_str(), O_WRONLY);
        if (written >= 0 && dup2(written, 20) == 20 && ::write(ready[1], "r", 1) == 1)
            pause();
        _exit(1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    for (const std::string &path : {"/proc/self/fd/" + std::to_string(reading), "/dev/fd/" + std::to_string(reading),
                                   "/proc/" + std::to_string(holder) + "/fd/20"}) {
        SCOPED_TRACE(path);
        write_file(folder / "held", old_bytes);
        EXPECT_EQ(write(path).status, OutputStatus::written);
        EXPECT_TRUE(read_file(folder / "held") == new_bytes);
        EXPECT_EQ(stat_of(folder / "held").st_ino, before);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(reading);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"held"});
}

}  // namespace
