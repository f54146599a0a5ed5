// Running the built command as a user would, with its streams and status captured apart.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;   // the exit status as a shell shows it (255 for -1); 128 + N for signal N
    bool signaled = false;
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs `program` with `arguments` in `directory`, with standard input from /dev/null.
RunResult run_program(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                      const std::filesystem::path &directory);

// The same for a program built here, such as the command: in a cross build it runs through
// the emulator that the build runs its programs with.
RunResult run_built_program(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                            const std::filesystem::path &directory);

// Whether programs built here run on this machine itself, not through an emulator.
bool built_programs_run_natively();

// A program started in the background, with its streams thrown away, for tests that stop it
// on the way.
class BackgroundRun {
public:
    BackgroundRun(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                  const std::filesystem::path &directory);
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun &) = delete;
    BackgroundRun &operator=(const BackgroundRun &) = delete;
    void signal(int number) const;
    // The exit status as a shell shows it: 128 + N for signal N.
    int wait();

private:
    int pid_ = -1;
};

// Runs of programs in this scope get the environment `settings` ("NAME=value"), unset again
// when it ends.
class EnvironmentScope {
public:
    explicit EnvironmentScope(const std::vector<std::string> &settings);
    ~EnvironmentScope();
    EnvironmentScope(const EnvironmentScope &) = delete;
    EnvironmentScope &operator=(const EnvironmentScope &) = delete;

private:
    std::vector<std::string> names_;
};

// A fresh folder under the temporary directory, removed with everything in it at the end.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::string &bytes);

// The names of the entries in a folder.
std::set<std::string> names_in(const std::filesystem::path &folder);

// A test's name from the behaviour it checks: "a fourth argument is ignored" becomes
// AFourthArgumentIsIgnored.
std::string test_name_from(const char *behaviour);
