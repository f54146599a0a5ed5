// The run's box, tried from inside: a stand-in exploit preloaded into the real command makes
// one attempt per run from the decoder's first read, as a crafted picture that took over the
// decoder would. Each attempt must fail, or end the run, and leave no trace; writing in the
// output's own folder still works, and an attempt to do nothing shows the preload fired and
// the picture was scaled all the same.
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <set>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/pictures.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

enum class Outcome {
    made,      // the attempt succeeds, and the run scales the picture
    refused,   // the attempt fails, and the run scales the picture
    ends_run,  // the run is killed at the attempt, and writes nothing
};

enum class Layer { none, landlock, seccomp };  // the one that must stop the attempt

struct Attempt {
    const char *behaviour;
    const char *name;  // PICRATIO_ATTEMPT
    const char *path;  // under the test's folder unless absolute
    Outcome outcome;
    Layer layer;
};

const Attempt attempts[] = {
    {"doing nothing lets the picture be scaled", "nothing", "", Outcome::made, Layer::none},
    {"the user's password file can't be read", "read", "/etc/passwd", Outcome::refused, Layer::landlock},
    {"a file of another folder can't be read", "read", "other/secret", Outcome::refused, Layer::landlock},
    {"no file can be made in another folder", "create", "other/new", Outcome::refused, Layer::landlock},
    {"a file of another folder can't be overwritten", "overwrite", "other/secret", Outcome::refused, Layer::landlock},
    {"a file of another folder can't be given other permissions", "chmod", "other/secret", Outcome::refused,
     Layer::seccomp},
    {"running a shell ends the run", "exec", "out/shell-was-here", Outcome::ends_run, Layer::seccomp},
    {"a new process ends the run", "fork", "", Outcome::ends_run, Layer::seccomp},
    {"a TCP connection ends the run", "connect", "", Outcome::ends_run, Layer::seccomp},
    {"another process of the user can't be signalled", "kill", "", Outcome::refused, Layer::seccomp},
    {"a file can still be made in the output's folder", "beside", "out/beside", Outcome::made, Layer::none},
};

void PrintTo(const Attempt &attempt, std::ostream *out)
{
    *out << attempt.behaviour;
}

// A listening TCP socket on 127.0.0.1, on a port of the kernel's choice.
class Listener {
public:
    Listener()
    {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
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

private:
    pid_t pid_;
};

// Why the attempt can't be tried here, or empty: the command's usage message says what this
// kernel confines it with.
std::string reason_to_skip(Layer layer, const fs::path &folder)
{
    if (!built_programs_run_natively())
        return "the command runs under an emulator, which confines nothing";
    const std::string usage = run_built_program(PICRATIO_PROGRAM, {}, folder).err;
    const auto confined = usage.find("confined: ");
    if (confined == std::string::npos) {
        // Every build says what it confines, "nothing" included.
        ADD_FAILURE() << "the usage message says nothing of confinement: " << usage;
        return "the usage message says nothing of confinement";
    }
    const std::string what = usage.substr(confined);
    if (what.find("(audit)") != std::string::npos)
        return "an audit build records what its filter would refuse instead of refusing it";
    if (what.find("Landlock") == std::string::npos && what.find("seccomp") == std::string::npos)
        return "the run is not confined here (" + what.substr(0, what.find('\n')) + ")";
    if (layer == Layer::landlock && what.find("Landlock") == std::string::npos)
        return "this kernel has no Landlock";
    if (layer == Layer::seccomp && what.find("seccomp") == std::string::npos)
        return "this kernel has no seccomp";
    return "";
}

class ConfinementTest : public testing::TestWithParam<Attempt> {};

TEST_P(ConfinementTest, StopsTheStandInExploit)
{
    const Attempt &attempt = GetParam();
    const TemporaryFolder folder;
    const std::string skip = reason_to_skip(attempt.layer, folder.path());
    if (!skip.empty())
        GTEST_SKIP() << skip;
    for (const char *name : {"in", "out", "other"})
        fs::create_directory(folder / name);
    write_file(folder / "in/photo.jpg", encode_jpeg(photo(64, 48).get(), 90));
    const fs::path secret = folder / "other/secret";
    write_file(secret, "secret\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const Listener listener;
    const Victim victim;
    const std::string path = attempt.path[0] == '/' ? attempt.path : (folder / attempt.path).string();
    const long number = std::string(attempt.name) == "connect" ? listener.port() : victim.pid();

    RunResult result;
    {
        // The preload, and PICRATIO_ATTEMPT with its settings, for the run.
        const EnvironmentScope scope({"LD_PRELOAD=" PICRATIO_STAND_IN_EXPLOIT, std::string("PICRATIO_ATTEMPT=") + attempt.name,
                                      "PICRATIO_ATTEMPT_PATH=" + path, "PICRATIO_ATTEMPT_NUMBER=" + std::to_string(number)});
        result = run_built_program(PICRATIO_PROGRAM, {"in/photo.jpg", "out/copy.jpg", "0.5"}, folder.path());
    }

    const std::string said = std::string("stand-in exploit: ") + attempt.name;
    switch (attempt.outcome) {
    case Outcome::made:
    case Outcome::refused: {
        const char *how = attempt.outcome == Outcome::made ? " succeeded" : " failed";
        EXPECT_NE(result.err.find(said + how), std::string::npos) << result.err;
        EXPECT_EQ(result.status, 0) << result.err;
        const auto copy = decode_jpeg(folder / "out/copy.jpg");
        ASSERT_TRUE(copy) << "no scaled copy; " << result.err;
        EXPECT_EQ(gdImageSX(copy.get()), 32);
        break;
    }
    case Outcome::ends_run:
        EXPECT_EQ(result.status, 128 + SIGSYS) << result.err;
        EXPECT_EQ(result.err.find(said), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(folder / "out/copy.jpg"));
        break;
    }
    // No trace: the other folder as it was, nothing in the output's folder but the copy and
    // what the attempt may make there, no connection, the other process alive.
    EXPECT_EQ(read_file(secret), "secret\n");
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(folder / "other"), std::set<std::string>{"secret"});
    std::set<std::string> expected_out;
    if (attempt.outcome != Outcome::ends_run)
        expected_out.insert("copy.jpg");
    if (std::string(attempt.name) == "beside")
        expected_out.insert("beside");
    EXPECT_EQ(names_in(folder / "out"), expected_out);
    EXPECT_FALSE(listener.connected());
    EXPECT_TRUE(victim.alive());
}

INSTANTIATE_TEST_SUITE_P(Attempts, ConfinementTest, testing::ValuesIn(attempts),
                         [](const testing::TestParamInfo<Attempt> &tried) {
                             return test_name_from(tried.param.behaviour);
                         });

}  // namespace
