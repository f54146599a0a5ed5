/*
 * Starts child programs with posix_spawnp, turns how they end into a shell-style status and hands
 * back what they wrote. Foreground runs pass through run_words, which spawns, waits and then reads
 * the output files; BackgroundRun keeps the process id from its constructor until wait() or its
 * destructor reaps the child. Children get this process's environment as it stands when they
 * start, so an EnvironmentScope has to be alive by then. The helpers for folders and files serve
 * these runs and the tests around them.
 */
#include "run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char **environ;

namespace {

// The posix_spawn family returns its error number instead of setting errno, so the result is
// passed in here directly.
void check(int error, const char *what)
{
    if (error != 0)
        throw std::system_error(error, std::generic_category(), what);
}

int wait_for(pid_t child)
{
    int wait_status = 0;
    // A signal handled in this process can interrupt the wait with EINTR while the child still
    // runs, so only other errors are thrown.
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return wait_status;
}

// A child ended by SIGTERM (15) gives 143. A program that itself exits with 143 gives the same
// number, which is why RunResult keeps `signaled` apart.
int shell_status(int wait_status)
{
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// Starts the program that `words` name in `directory`, with standard input from /dev/null
// and its output and errors written to the files named.
pid_t spawn(std::vector<std::string> words, const std::filesystem::path &directory, const std::string &out_path,
            const std::string &err_path)
{
    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "stdin");
    check(posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          "stdout");
    check(posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          "stderr");
    // The child carries out the actions in the order they were added, so the output files are
    // opened before the folder changes and relative names for them still count from the parent's
    // folder.
    check(posix_spawn_file_actions_addchdir_np(&actions, directory.c_str()), "chdir");

    // The pointers lead into the strings of `words`, this function's own copy, which must not
    // change or go away before the spawn returns. The closing null marks the end of the list.
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    // The search path finds an emulator named without a folder; the command's path has one.
    const int spawned = posix_spawnp(&child, words[0].c_str(), &actions, nullptr, argv.data(), environ);
    // Released before the result is checked, so that a failed spawn, which throws, doesn't leak
    // the actions.
    posix_spawn_file_actions_destroy(&actions);
    check(spawned, "posix_spawnp");
    return child;
}

// The words that run a program built here: in a cross build, through the emulator the build
// runs its programs with (its words come from the build; none natively).
std::vector<std::string> built_program_words(const std::filesystem::path &program,
                                             const std::vector<std::string> &arguments)
{
    // The macro stands between braces, so it can expand to several strings separated by commas, or
    // to nothing.
    std::vector<std::string> words{PICRATIO_EMULATOR};
    words.push_back(program.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

// The words that run a program, and how: spawned, waited for, its streams read back.
RunResult run_words(std::vector<std::string> words, const std::filesystem::path &directory)
{
    // The streams go to files, so that a full pipe can never block the child.
    TemporaryFolder streams;
    const std::string out_path = (streams / "stdout").string();
    const std::string err_path = (streams / "stderr").string();
    // The child has ended before its files are read; the folder that holds them goes away when
    // this function returns.
    const int wait_status = wait_for(spawn(std::move(words), directory, out_path, err_path));

    RunResult result;
    result.signaled = WIFSIGNALED(wait_status);
    result.status = shell_status(wait_status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

}  // namespace

RunResult run_program(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                      const std::filesystem::path &directory)
{
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run_words(std::move(words), directory);
}

RunResult run_built_program(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                            const std::filesystem::path &directory)
{
    return run_words(built_program_words(program, arguments), directory);
}

bool built_programs_run_natively()
{
    // Reads the same macro as built_program_words, so the answer agrees with how the programs are
    // really started.
    return std::vector<std::string>{PICRATIO_EMULATOR}.empty();
}

BackgroundRun::BackgroundRun(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                             const std::filesystem::path &directory)
    : pid_(spawn(built_program_words(program, arguments), directory, "/dev/null", "/dev/null"))
{
}

// Reached without wait(), the child is killed and then reaped, so it doesn't stay behind as a
// zombie. The result of waitpid is ignored because a destructor must not throw.
BackgroundRun::~BackgroundRun()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Call it before wait(), which sets pid_ to -1: kill() takes -1 to mean every process it may
// signal.
void BackgroundRun::signal(int number) const
{
    kill(pid_, number);
}

int BackgroundRun::wait()
{
    const int status = shell_status(wait_for(pid_));
    // Once reaped, the id may be given to another process; -1 keeps the destructor from killing
    // that one.
    pid_ = -1;
    return status;
}

EnvironmentScope::EnvironmentScope(const std::vector<std::string> &settings)
{
    for (const std::string &setting : settings) {
        // The first '=' divides name and value, so "A=b=c" sets A to "b=c". Each setting needs
        // one.
        const auto equals = setting.find('=');
        names_.push_back(setting.substr(0, equals));
        setenv(names_.back().c_str(), setting.c_str() + equals + 1, 1);
    }
}

EnvironmentScope::~EnvironmentScope()
{
    for (const std::string &name : names_)
        unsetenv(name.c_str());
}

TemporaryFolder::TemporaryFolder()
{
    // An empty TMPDIR counts as unset, and both give /tmp.
    const char *base = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                           "picratio-test-XXXXXX")
                              .string();
    // mkdtemp replaces the six X's in place and creates the folder, so `pattern` holds the real
    // path afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("can't read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings a late write error, such as a full disk, to light; the stream's
    // destructor would swallow it.
    if (!out.flush())
        throw std::runtime_error("can't write " + path.string());
}

// Lists one level only, subfolders included by name. The set makes comparisons independent of the
// order in which the file system gives entries.
std::set<std::string> names_in(const std::filesystem::path &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Each run of other characters is dropped and capitalises what follows: "can't read" becomes
// CanTRead. Texts that differ only in such characters, like "a-b" and "a b", give the same name.
std::string test_name_from(const char *behaviour)
{
    std::string name;
    bool capital = true;
    for (const char *c = behaviour; *c != '\0'; ++c) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            capital = false;
        } else {
            capital = true;
        }
    }
    return name;
}
