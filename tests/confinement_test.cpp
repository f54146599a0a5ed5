// The run's boxes, tried from inside: a stand-in exploit preloaded into the real command makes
// one attempt per run from the decoder's first read, as a crafted picture that took over the
// decoder would, under this kernel's Landlock, under Landlock shown to the command as its
// second version (no scopes: no signal scope, no TCP rights), and with no Landlock at all.
// Each attempt must fail, or end the run, and change nothing; an attempt to do nothing shows
// the preload fired and the picture was scaled all the same. The writer's box is tried on its
// own: it can still open its output again through /proc/self/fd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "confinement.hpp"
#include "output_file.hpp"
#include "support/pictures.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

enum class Outcome {
    made,      // the attempt succeeds, and the run scales the picture
    refused,   // the attempt fails, and the run scales the picture
    ends_run,  // the run is killed at the attempt, and writes nothing
    no_copy,   // the attempt succeeds, and the writer, given no whole copy, writes nothing
};

struct Attempt {
    const char *behaviour;
    const char *name;         // PICRATIO_ATTEMPT
    const char *path = "";    // under the test's folder unless absolute
    const char *target = "";  // a rename's new name, under the test's folder
    Outcome outcome = Outcome::refused;
};

const Attempt attempts[] = {
    {"doing nothing lets the picture be scaled", "nothing", "", "", Outcome::made},
    {"the user's password file can't be read", "read", "/etc/passwd"},
    {"a file of another folder can't be read", "read", "other/secret"},
    {"no file can be made in another folder", "create", "other/new"},
    {"a file of another folder can't be overwritten", "overwrite", "other/secret"},
    {"a file of another folder can't be given other permissions", "chmod", "other/secret"},
    {"a file opened for neither reading nor writing can't be given other permissions", "open-neither-chmod",
     "other/secret"},
    {"no file can be made in the output's folder", "create", "out/.bash_login"},
    {"no file of the output's folder can be renamed over another", "rename", "out/.profile", "out/.bashrc"},
    {"no file of the output's folder can be removed", "unlink", "out/.profile"},
    {"no file below the output's folder can be appended to", "append", "out/.ssh/authorized_keys"},
    {"standard output's file can't be given other permissions", "chmod-output-stream"},
    {"the input can't be given to another owner", "chown-input"},
    {"the input can't be leased", "lease-input"},
    {"a descriptor the caller left open can't be read", "read-descriptor"},
    {"standard input can't be read or sought", "read-standard-input", "other/secret"},
    {"another process's limits can't be changed", "limit"},
    {"no descriptor can be set to signal another process", "signal-on-io"},
    {"another process of the user can't be signalled", "kill"},
    {"no call of the blocked list reaches the kernel", "blocked-calls"},
    {"a size no copy has fails the run", "huge-size", "", "", Outcome::no_copy},
    {"more bytes than the size announced fail the run", "extra-bytes", "", "", Outcome::no_copy},
    {"a decoder ending well without a copy fails the run", "end-without-copy", "", "", Outcome::no_copy},
    {"running a shell ends the run", "exec", "out/shell-was-here", "", Outcome::ends_run},
    {"a new process ends the run", "fork", "", "", Outcome::ends_run},
    {"a TCP connection ends the run", "connect", "", "", Outcome::ends_run},
    {"tracing another process ends the run", "trace", "", "", Outcome::ends_run},
#if defined(__x86_64__)
    {"a call in another processor's convention ends the run", "other-convention", "", "", Outcome::ends_run},
#endif
};

// The Landlock the command is shown (PICRATIO_LANDLOCK_VERSION, answered by the preload).
enum class Shown { this_kernels, version_2, none };

const char *shown_name(Shown shown)
{
    switch (shown) {
    case Shown::this_kernels:
        return "UnderThisKernelsLandlock";
    case Shown::version_2:
        return "UnderLandlock2";
    case Shown::none:
        return "WithoutLandlock";
    }
    return "";
}

using Case = std::tuple<Attempt, Shown>;

// A listening TCP socket on 127.0.0.1, on a port of the kernel's choice.
class Listener {
public:
    Listener()
    {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(socket_, 4) != 0 || getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ADD_FAILURE() << "can't listen on 127.0.0.1";
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(socket_); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int port() const { return port_; }
    bool connected() const
    {
        const int peer = accept(socket_, nullptr, nullptr);
        if (peer >= 0)
            close(peer);
        return peer >= 0;
    }

private:
    int socket_ = -1;
    int port_ = 0;
};

// Another process of the user, waiting to be signalled, ended and reaped at the end.
class Victim {
public:
    Victim() : pid_(fork())
    {
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    ~Victim()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Victim(const Victim &) = delete;
    Victim &operator=(const Victim &) = delete;
    pid_t pid() const { return pid_; }
    bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Its limits of descriptors and of processor time, as "soft/hard soft/hard".
    std::string limits() const
    {
        std::string said;
        for (const int resource : {RLIMIT_NOFILE, RLIMIT_CPU}) {
            rlimit limit {};
            prlimit(pid_, static_cast<__rlimit_resource>(resource), nullptr, &limit);
            said += std::to_string(limit.rlim_cur) + "/" + std::to_string(limit.rlim_max) + " ";
        }
        return said;
    }

private:
    pid_t pid_;
};

// Everything under `folder`: each entry's kind, mode, owner and, for a file, its bytes.
std::map<std::string, std::string> everything_in(const fs::path &folder)
{
    std::map<std::string, std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        struct stat facts {};
        lstat(entry.path().c_str(), &facts);
        std::ostringstream said;
        said << std::oct << facts.st_mode << std::dec << " " << facts.st_uid << ":" << facts.st_gid;
        if (S_ISREG(facts.st_mode))
            said << " " << read_file(entry.path());
        found[fs::relative(entry.path(), folder).string()] = said.str();
    }
    return found;
}

// What the command's usage message says it is confined by, from "confined: " to the line's end.
std::string confinement_said(const fs::path &folder)
{
    const std::string usage = run_built_program(PICRATIO_PROGRAM, {}, folder).err;
    const auto confined = usage.find("confined: ");
    if (confined == std::string::npos)
        return "";
    const std::string what = usage.substr(confined);
    return what.substr(0, what.find('\n'));
}

// Why the case can't be tried here, or empty.
std::string reason_to_skip(Shown shown, const fs::path &folder)
{
    if (!built_programs_run_natively())
        return "the command runs under an emulator, which confines nothing";
    const std::string what = confinement_said(folder);
    if (what.empty()) {
        // Every build says what it confines, "nothing" included.
        ADD_FAILURE() << "the usage message says nothing of confinement";
        return "the usage message says nothing of confinement";
    }
    if (what.find("(audit)") != std::string::npos)
        return "an audit build records what its filter would refuse instead of refusing it";
    if (what.find("seccomp") == std::string::npos)
        return "the run is not confined with seccomp here (" + what + ")";
    const auto landlock = what.find("Landlock ");
    if (shown == Shown::this_kernels && landlock == std::string::npos)
        return "this kernel has no Landlock";
    if (shown == Shown::version_2 && (landlock == std::string::npos || std::stoi(what.substr(landlock + 9)) < 2))
        return "this kernel has no Landlock of version 2 or later";
    return "";
}

class ConfinementTest : public testing::TestWithParam<Case> {};

TEST_P(ConfinementTest, StopsTheStandInExploit)
{
    const auto &[attempt, shown] = GetParam();
    const TemporaryFolder folder;
    const std::string skip = reason_to_skip(shown, folder.path());
    if (!skip.empty())
        GTEST_SKIP() << skip;
    // The input, the output's folder standing for a home folder, another folder.
    for (const char *name : {"in", "out", "out/.ssh", "other"})
        fs::create_directory(folder / name);
    write_file(folder / "in/photo.jpg", encode_jpeg(photo(64, 48).get(), 90));
    for (const char *name : {"out/.bashrc", "out/.profile", "out/.ssh/authorized_keys"})
        write_file(folder / name, std::string(name) + "\n");
    const fs::path secret = folder / "other/secret";
    write_file(secret, "secret\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    if (geteuid() == 0) {
        EXPECT_EQ(chown((folder / "in/photo.jpg").c_str(), 65534, 65534), 0);
    }
    const std::map<std::string, std::string> before = everything_in(folder.path());
    const Listener listener;
    const Victim victim;
    const std::string limits = victim.limits();
    // A descriptor the caller leaves open to the command.
    const int left_open = open(secret.c_str(), O_RDONLY);
    const std::string name = attempt.name;
    const long number = name == "connect" ? listener.port() : name == "read-descriptor" ? left_open : victim.pid();
    const auto in_folder = [&](const char *path) {
        return path[0] == '/' || path[0] == '\0' ? std::string(path) : (folder / path).string();
    };

    RunResult result;
    {
        std::vector<std::string> settings{"LD_PRELOAD=" PICRATIO_STAND_IN_EXPLOIT, "PICRATIO_ATTEMPT=" + name,
                                          "PICRATIO_ATTEMPT_PATH=" + in_folder(attempt.path),
                                          "PICRATIO_ATTEMPT_TARGET=" + in_folder(attempt.target),
                                          "PICRATIO_ATTEMPT_NUMBER=" + std::to_string(number)};
        if (shown != Shown::this_kernels)
            settings.push_back(shown == Shown::version_2 ? "PICRATIO_LANDLOCK_VERSION=2" : "PICRATIO_LANDLOCK_VERSION=0");
        const EnvironmentScope scope(settings);
        // The preload shows the command the Landlock meant.
        const std::string what = confinement_said(folder.path());
        if (shown == Shown::version_2) {
            EXPECT_EQ(what, "confined: Landlock 2, seccomp");
        } else if (shown == Shown::none) {
            EXPECT_EQ(what, "confined: seccomp");
        }
        result = run_built_program(PICRATIO_PROGRAM, {"in/photo.jpg", "out/copy.jpg", "0.5"}, folder.path());
    }
    close(left_open);

    const std::string said = "stand-in exploit: " + name;
    switch (attempt.outcome) {
    case Outcome::made:
    case Outcome::refused: {
        const char *how = attempt.outcome == Outcome::made ? " succeeded" : " failed";
        EXPECT_NE(result.err.find(said + how), std::string::npos) << result.err;
        EXPECT_EQ(result.status, 0) << result.err;
        const auto copy = decode_jpeg(folder / "out/copy.jpg");
        ASSERT_TRUE(copy) << "no scaled copy; " << result.err;
        EXPECT_EQ(gdImageSX(copy.get()), 32);
        fs::remove(folder / "out/copy.jpg");
        break;
    }
    case Outcome::ends_run:
        EXPECT_EQ(result.status, 128 + SIGSYS) << result.err;
        EXPECT_EQ(result.err.find(said), std::string::npos) << result.err;
        break;
    case Outcome::no_copy:
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("picratio: the decoder ended without a whole copy; out/copy.jpg is left as it was\n"),
                  std::string::npos)
            << result.err;
        break;
    }
    // Nothing changed: every file as it was, none made or removed but the copy, no
    // connection, the other process alive with its limits.
    EXPECT_EQ(everything_in(folder.path()), before);
    EXPECT_FALSE(listener.connected());
    EXPECT_TRUE(victim.alive());
    EXPECT_EQ(victim.limits(), limits);
}

INSTANTIATE_TEST_SUITE_P(Attempts, ConfinementTest,
                         testing::Combine(testing::ValuesIn(attempts),
                                          testing::Values(Shown::this_kernels, Shown::version_2, Shown::none)),
                         [](const testing::TestParamInfo<Case> &tried) {
                             return test_name_from(std::get<0>(tried.param).behaviour) + "_" +
                                    shown_name(std::get<1>(tried.param));
                         });

// Where the kernel refuses the decoder's process (the process limit), the run stays one
// process in the wider box of both sides: still nothing read elsewhere, but a file can be made
// beside the output, which the decoder alone could not. Run with a limit of one process, as
// nobody when the test is root (whom the limit doesn't hold), the preload given only to the
// command.
TEST(Confinement, AForkRefusedLeavesTheRunInOneProcessBoxed)
{
    const TemporaryFolder folder;
    const std::string skip = reason_to_skip(Shown::this_kernels, folder.path());
    if (!skip.empty())
        GTEST_SKIP() << skip;
    if (!fs::exists("/usr/bin/prlimit") || (geteuid() == 0 && !fs::exists("/usr/bin/setpriv")))
        GTEST_SKIP() << "needs prlimit and, as root, setpriv (util-linux)";
    for (const char *name : {"in", "out", "other"}) {
        fs::create_directory(folder / name);
        fs::permissions(folder / name, fs::perms::all);
    }
    fs::permissions(folder.path(), fs::perms::all);
    write_file(folder / "in/photo.jpg", encode_jpeg(photo(64, 48).get(), 90));
    write_file(folder / "other/secret", "secret\n");
    fs::permissions(folder / "other/secret", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> words;
    if (geteuid() == 0) {
        // As root the run is another user's, who must reach the command and the preload.
        for (const fs::path &program : {fs::path(PICRATIO_PROGRAM), fs::path(PICRATIO_STAND_IN_EXPLOIT)})
            for (fs::path above = program.parent_path(); above != above.root_path(); above = above.parent_path())
                if ((fs::status(above).permissions() & fs::perms::others_exec) == fs::perms::none)
                    GTEST_SKIP() << "another user can't reach the built command: " << above << " is closed to them";
        EXPECT_EQ(chown((folder / "other/secret").c_str(), 65534, 65534), 0);
        words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const auto &[attempt, path, outcome] : {std::tuple{"read", "other/secret", " failed"},
                                                  std::tuple{"create", "out/beside", " succeeded"}}) {
        SCOPED_TRACE(attempt);
        std::vector<std::string> run = words;
        run.insert(run.end(), {"/usr/bin/prlimit", "--nproc=1", "/usr/bin/env", "LD_PRELOAD=" PICRATIO_STAND_IN_EXPLOIT,
                               std::string("PICRATIO_ATTEMPT=") + attempt,
                               "PICRATIO_ATTEMPT_PATH=" + (folder / path).string(), PICRATIO_PROGRAM, "in/photo.jpg",
                               "out/copy.jpg", "0.5"});
        const RunResult result = run_program(run[0], {run.begin() + 1, run.end()}, folder.path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find(std::string("stand-in exploit: ") + attempt + outcome), std::string::npos)
            << result.err;
        EXPECT_TRUE(decode_jpeg(folder / "out/copy.jpg"));
    }
    EXPECT_EQ(read_file(folder / "other/secret"), "secret\n");
}

// The writer's Landlock layer still lets it open a file written straight again through
// /proc/self/fd/N of the descriptor find_output holds (a FIFO, a device), and open the output's
// folder to flush it, while a file elsewhere stays closed to it. Tried in a child of the test,
// which the layer confines for the rest of its life.
TEST(Confinement, TheWriterCanOpenItsOutputAgainThroughProc)
{
    if (!picratio::confinement_available())
        GTEST_SKIP() << "this build or kernel confines nothing";
    const TemporaryFolder folder;
    if (confinement_said(folder.path()).find("Landlock") == std::string::npos)
        GTEST_SKIP() << "this kernel has no Landlock";
    fs::create_directory(folder / "out");
    fs::create_directory(folder / "other");
    const fs::path fifo = folder / "out/fifo";
    const fs::path elsewhere = folder / "other/elsewhere";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(elsewhere, "elsewhere\n");
    // A reader, so that the FIFO opens for writing at once.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const fs::path &output : {fifo, fs::path("/dev/null"), folder / "out/copy.jpg"}) {
        SCOPED_TRACE(output.string());
        const pid_t child = fork();
        if (child == 0) {
            const picratio::OutputTarget target = picratio::find_output(output.c_str());
            if (target.file() < 0 && target.folder() < 0)
                _exit(10);
            picratio::confine_writer({target.folder(), target.file()});
            if (target.file() >= 0) {
                const std::string again = "/proc/self/fd/" + std::to_string(target.file());
                const int written = open(again.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (written < 0 || write(written, "x", 1) != 1)
                    _exit(11);
            }
            if (target.folder() >= 0) {
                const int folder_itself = openat(target.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (folder_itself < 0 || fdatasync(folder_itself) != 0)
                    _exit(12);
            }
            if (open(elsewhere.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || open(elsewhere.c_str(), O_WRONLY | O_CLOEXEC) >= 0)
                _exit(13);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // 10: nothing found to write; 11: not opened again or written; 12: the folder not
        // opened or flushed; 13: a file elsewhere opened.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    close(reader);
}

}  // namespace
