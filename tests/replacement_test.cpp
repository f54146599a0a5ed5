// Replacing an output, as the outside world can interrupt it: the command killed before each
// of its system calls, stopped by SIGTERM while it works, two runs writing one output, a
// file-size limit, a full disk, a power cut right after a run, sixteen runs on one hard-linked
// file, another process's descriptor and an append-only folder. Whatever happens, the
// output path holds the old file or the whole copy, and nothing else is left in the folder.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pictures.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path picratio_program = PICRATIO_PROGRAM;

// How the output's folder makes the copy's file: unnamed, as on most Linux file systems, or
// under a hidden name, as where the file system has no unnamed files (the tests make the
// command see such a file system by preloading a small library into it).
enum class Folder { unnamed_files, hidden_names };

const char *folder_kind(Folder folder)
{
    return folder == Folder::unnamed_files ? "unnamed files" : "hidden names";
}

// The environment that gives the command a folder of that kind.
std::vector<std::string> environment_for(Folder folder)
{
    if (folder == Folder::unnamed_files)
        return {};
    // A sanitizer build's runtime wants to be loaded first; here it comes second.
    return {"LD_PRELOAD=" PICRATIO_NO_UNNAMED_FILES, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// Runs of the command in this scope get the environment for `folder`.
struct FolderScope : EnvironmentScope {
    explicit FolderScope(Folder folder) : EnvironmentScope(environment_for(folder)) {}
};

// The kinds of folder a test can give the command: the preloaded library is built for the
// target, and an emulator would load it into itself too, so a cross build has only the first.
std::vector<Folder> folder_kinds()
{
    if (built_programs_run_natively())
        return {Folder::unnamed_files, Folder::hidden_names};
    return {Folder::unnamed_files};
}


bool is_hidden_copy(const std::string &name, const std::string &output)
{
    const std::string prefix = "." + output + ".picratio-";
    return name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0;
}

// The exact copy that a clean run makes of `picture` at `ratio`.
std::string clean_copy(const std::string &picture, const char *ratio)
{
    TemporaryFolder folder;
    write_file(folder / "in.jpg", picture);
    const RunResult result = run_built_program(picratio_program, {"in.jpg", "out.jpg", ratio}, folder.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return read_file(folder / "out.jpg");
}

// What is wrong with what the output path holds, or "".
std::string unless_old_or_copy(const fs::path &output, const std::string &old, const std::string &copy)
{
    if (!fs::exists(output))
        return old.empty() ? "" : "the output is gone";
    const std::string held = read_file(output);
    if (held == copy || (held == old && !old.empty()))
        return "";
    return "the output holds " + std::to_string(held.size()) + " bytes that are neither the old file (" +
           std::to_string(old.size()) + ") nor the copy (" + std::to_string(copy.size()) + ")";
}

bool strace_can_trace()
{
    if (!built_programs_run_natively() || !fs::exists("/usr/bin/strace"))
        return false;
    TemporaryFolder folder;
    return run_program("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}, folder.path()).status == 0;
}

// strace's words that give the traced command the environment for `kind`.
std::vector<std::string> strace_environment(Folder kind)
{
    // A sanitizer build's leak checker can't work in a traced process.
    std::vector<std::string> words{"-E", "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
    for (const std::string &setting : environment_for(kind)) {
        if (setting.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        words.push_back("-E");
        words.push_back(setting);
    }
    return words;
}

// The system calls of a clean run, in order, of both its processes (the writer and the
// decoder it starts); with `first_touch`, also where the first that names the output (the
// last argument but one) is, since the calls before it can't touch it; with `nths`, which of
// its kind in its own process each call is, as strace counts them for an injection.
std::vector<std::string> system_calls(Folder kind, const std::vector<std::string> &arguments, const fs::path &folder,
                                      std::size_t *first_touch = nullptr, std::vector<int> *nths = nullptr)
{
    std::vector<std::string> words{"-f", "-qq", "-o", (folder / ".trace").string()};
    for (const std::string &word : strace_environment(kind))
        words.push_back(word);
    words.push_back(picratio_program.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(run_program("/usr/bin/strace", words, folder).status, 0);
    std::istringstream trace(read_file(folder / ".trace"));
    fs::remove(folder / ".trace");
    std::vector<std::string> calls;
    std::map<std::string, int> seen;  // by process and call
    std::set<std::string> filtered;   // the processes whose seccomp filter is loaded
    const std::string output = "\"" + arguments[arguments.size() - 2] + "\"";
    if (first_touch != nullptr)
        *first_touch = std::string::npos;
    for (std::string line; std::getline(trace, line);) {
        // Each line begins with its process's number, padded with spaces.
        const auto space = line.find(' ');
        const std::string process = line.substr(0, space);
        line.erase(0, std::min(line.find_first_not_of(' ', space), line.size()));
        const auto open = line.find('(');
        if (open == std::string::npos || open == 0 || !std::isalpha(static_cast<unsigned char>(line[0])))
            continue;
        if (first_touch != nullptr && *first_touch == std::string::npos && line.rfind("execve(", 0) != 0 &&
            line.find(output) != std::string::npos)
            *first_touch = calls.size();
        calls.push_back(line.substr(0, open));
        // A clean run makes no call its own filter refuses (answered ENOSYS): one would be a
        // step of the run that its box silently undoes, such as libgd's page population.
        if (calls.back() == "seccomp") {
            filtered.insert(process);
        } else if (filtered.count(process) != 0) {
            EXPECT_EQ(line.find("= -1 ENOSYS"), std::string::npos) << "refused by the filter: " << line;
        }
        if (nths != nullptr)
            nths->push_back(++seen[process + " " + calls.back()]);
    }
    return calls;
}

struct Sweep {
    const char *what;
    std::string input;   // the input's name in the folder
    std::string output;  // the output's name, the input's own or another file
    const char *ratio;
};

// Kills the command before each system call of a clean run in turn, in either of its
// processes (the Nth call of each kind in its process, for every N the clean run makes), from
// the first that names the output on, and looks at the folder after each kill.
TEST(Replacement, AKillAtAnyPointLeavesTheOldFileOrTheCopy)
{
    if (!strace_can_trace())
        GTEST_SKIP() << "strace can't trace the command here (no strace, ptrace not permitted, or an emulator)";
    const std::string picture = encode_jpeg(photo(640, 480).get(), 90);
    const std::string other = encode_jpeg(photo(200, 150).get(), 80);
    const Sweep sweeps[] = {
        {"the picture as its own output, growing", "p.jpg", "p.jpg", "2"},
        {"the picture as its own output, shrinking", "p.jpg", "p.jpg", "0.5"},
        {"another existing output", "p.jpg", "out.jpg", "0.5"},
        {"a new output", "p.jpg", "new.jpg", "0.5"},
    };
    for (const Folder kind : folder_kinds())
    for (const Sweep &sweep : sweeps) {
        SCOPED_TRACE(std::string(sweep.what) + ", in a folder with " + folder_kind(kind));
        const std::string old = sweep.output == sweep.input ? picture : sweep.output == "out.jpg" ? other : "";
        const std::string copy = clean_copy(picture, sweep.ratio);
        TemporaryFolder folder;
        const auto reset = [&] {
            for (const auto &name : names_in(folder.path()))
                fs::remove(folder / name);
            write_file(folder / sweep.input, picture);
            if (!old.empty())
                write_file(folder / sweep.output, old);
        };
        reset();
        const std::vector<std::string> arguments{sweep.input, sweep.output, sweep.ratio};
        std::size_t first_touch = 0;
        std::vector<int> nths;
        const std::vector<std::string> calls = system_calls(kind, arguments, folder.path(), &first_touch, &nths);
        ASSERT_LT(first_touch, calls.size()) << "no call names the output";
        if (!old.empty()) {
            // The copy reaches the disk before it takes the output's name.
            const auto flushed = std::find(calls.begin(), calls.end(), "fdatasync");
            const auto renamed = std::find(calls.begin(), calls.end(), "renameat");
            EXPECT_TRUE(flushed < renamed && renamed != calls.end()) << "no fdatasync before the rename";
        }
        for (std::size_t at = 0; at < calls.size(); ++at) {
            const std::string &call = calls[at];
            const int nth = nths[at];
            if (at < first_touch)
                continue;
            reset();
            std::vector<std::string> words{"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                           "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(nth)};
            for (const std::string &word : strace_environment(kind))
                words.push_back(word);
            words.push_back(picratio_program.string());
            words.insert(words.end(), arguments.begin(), arguments.end());
            run_program("/usr/bin/strace", words, folder.path());
            const std::string wrong = unless_old_or_copy(folder / sweep.output, old, copy);
            EXPECT_EQ(wrong, "") << "killed before " << call << " #" << nth;
            for (const auto &name : names_in(folder.path())) {
                if (name == sweep.input || name == sweep.output)
                    continue;
                // An unnamed copy has a hidden name only from its link to its rename; a copy
                // made under a hidden name has it from the start.
                const bool may_be_left = kind == Folder::hidden_names || call == "renameat";
                EXPECT_TRUE(may_be_left && is_hidden_copy(name, sweep.output))
                    << "killed before " << call << " #" << nth << " left " << name;
            }
        }
    }
}

// Where the file system has no unnamed files, the copy is made under a hidden name beside the
// output, which it no longer has once the run is over: a new output gets the umask's mode,
// a replaced one keeps its own.
TEST(Replacement, WithoutUnnamedFilesTheCopyIsMadeUnderAHiddenName)
{
    if (!built_programs_run_natively())
        GTEST_SKIP() << "the preloaded library is for the target, and the emulator would load it too";
    const std::string picture = encode_jpeg(photo(64, 48).get(), 90);
    const std::string copy = clean_copy(picture, "0.5");
    TemporaryFolder folder;
    write_file(folder / "p.jpg", picture);
    // An old file of mode 0604 to replace; its inode.
    const auto make_old = [&] {
        write_file(folder / "old.jpg", "an old file");
        struct stat old {};
        EXPECT_EQ(chmod((folder / "old.jpg").c_str(), 0604), 0);
        EXPECT_EQ(stat((folder / "old.jpg").c_str(), &old), 0);
        return old.st_ino;
    };
    make_old();
    const FolderScope scope(Folder::hidden_names);
    if (strace_can_trace()) {
        // The copy was made without an unnamed file, so it was never linked.
        const std::vector<std::string> traced =
            system_calls(Folder::hidden_names, {"p.jpg", "old.jpg", "0.5"}, folder.path());
        EXPECT_EQ(std::count(traced.begin(), traced.end(), "linkat"), 0);
        EXPECT_EQ(std::count(traced.begin(), traced.end(), "renameat"), 1);
    }
    const ino_t before = make_old();
    const mode_t saved = umask(027);
    const RunResult fresh = run_built_program(picratio_program, {"p.jpg", "new.jpg", "0.5"}, folder.path());
    const RunResult replacing = run_built_program(picratio_program, {"p.jpg", "old.jpg", "0.5"}, folder.path());
    umask(saved);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(replacing.status, 0) << replacing.err;
    EXPECT_TRUE(read_file(folder / "new.jpg") == copy);
    EXPECT_TRUE(read_file(folder / "old.jpg") == copy);
    struct stat made {}, replaced {};
    ASSERT_EQ(stat((folder / "new.jpg").c_str(), &made), 0);
    ASSERT_EQ(stat((folder / "old.jpg").c_str(), &replaced), 0);
    EXPECT_EQ(made.st_mode & 07777, 0640u);
    EXPECT_EQ(replaced.st_mode & 07777, 0604u);
    EXPECT_NE(replaced.st_ino, before);
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"new.jpg", "old.jpg", "p.jpg"}));
}

// Eight runs writing one plain output at once, round after round, as when a batch is run
// again while the first is still going: each replaces it by rename (traced, where strace can:
// no run reserves room or cuts a file, as writing in place would), and the output is one
// run's copy, whole.
TEST(Replacement, EightRunsAtOnceLeaveOneWholeCopy)
{
    const std::string picture = encode_jpeg(photo(320, 240).get(), 90);
    const char *ratios[] = {"0.5", "0.51", "0.52", "0.53", "0.54", "0.55", "0.56", "0.57"};
    std::set<std::string> copies;
    for (const char *ratio : ratios)
        copies.insert(clean_copy(picture, ratio));
    const bool traced = strace_can_trace();
    TemporaryFolder folder;
    write_file(folder / "in.jpg", picture);
    write_file(folder / "out.jpg", "an old file");
    for (int round = 0; round < 12; ++round) {
        std::vector<std::unique_ptr<BackgroundRun>> runs;
        for (std::size_t run = 0; run < std::size(ratios); ++run) {
            const std::vector<std::string> arguments{"in.jpg", "out.jpg", ratios[run]};
            if (!traced) {
                runs.push_back(std::make_unique<BackgroundRun>(picratio_program, arguments, folder.path()));
                continue;
            }
            // The writer's SIGCHLD from its decoder is no write.
            std::vector<std::string> words{"-qq", "-o", ".trace" + std::to_string(run), "-e",
                                           "trace=fallocate,ftruncate", "-e", "signal=none"};
            for (const std::string &word : strace_environment(Folder::unnamed_files))
                words.push_back(word);
            words.push_back(picratio_program.string());
            words.insert(words.end(), arguments.begin(), arguments.end());
            runs.push_back(std::make_unique<BackgroundRun>("/usr/bin/strace", words, folder.path()));
        }
        for (auto &run : runs)
            EXPECT_EQ(run->wait(), 0);
        EXPECT_EQ(copies.count(read_file(folder / "out.jpg")), 1u) << "round " << round << ": not one run's copy";
        for (std::size_t run = 0; traced && run < std::size(ratios); ++run) {
            const fs::path trace = folder / (".trace" + std::to_string(run));
            EXPECT_EQ(read_file(trace), "") << "round " << round << ": a run wrote in place";
            fs::remove(trace);
        }
        EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"in.jpg", "out.jpg"}));
    }
}

// Without /proc (a chroot, a sandbox), a plain file is still replaced by rename: the output's
// folder and name come from the path itself; a device is still written. Run in a mount
// namespace of its own with /proc unmounted, where the test may make one.
TEST(Replacement, WithoutProcAFileIsStillReplacedByRename)
{
    if (!built_programs_run_natively() || !fs::exists("/usr/bin/unshare"))
        GTEST_SKIP() << "needs unshare (util-linux), and a native build";
    const std::string picture = encode_jpeg(photo(64, 48).get(), 90);
    const std::string copy = clean_copy(picture, "0.5");
    TemporaryFolder folder;
    write_file(folder / "p.jpg", picture);
    const auto without_proc = [&](const std::string &command) {
        return run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                                "umount -l /proc && test ! -e /proc/self && " + command,
                                                picratio_program.string()},
                           folder.path());
    };
    // The command with too few arguments: its usage, unless it can't even start without /proc
    // (a sanitizer build's runtime needs it).
    const RunResult probe = without_proc("exec \"$0\"");
    if (probe.status != 2)
        GTEST_SKIP() << "no mount namespace with /proc unmounted here, or the command can't start without /proc: "
                     << probe.err;
    struct stat before {}, after {};
    ASSERT_EQ(stat((folder / "p.jpg").c_str(), &before), 0);
    const RunResult result = without_proc("exec \"$0\" p.jpg p.jpg 0.5");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(folder / "p.jpg") == copy);
    ASSERT_EQ(stat((folder / "p.jpg").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"p.jpg"});
    // A device is opened again by its path, the only way there without /proc.
    const RunResult device = without_proc("exec \"$0\" p.jpg /dev/null 0.5");
    EXPECT_EQ(device.status, 0) << device.out << device.err;
}

// SIGTERM at any moment of a slow run: the picture as it was or the whole copy, and no file
// of the command's left behind (it handles no signals, so it dies on the spot).
TEST(Replacement, SigtermWhileWorkingLeavesNoTrace)
{
    const std::string picture = encode_jpeg(photo(2000, 1500).get(), 90);
    const std::string copy = clean_copy(picture, "2");
    TemporaryFolder folder;
    write_file(folder / "p.jpg", picture);
    const auto start = std::chrono::steady_clock::now();
    {
        BackgroundRun run(picratio_program, {"p.jpg", "p.jpg", "2"}, folder.path());
        ASSERT_EQ(run.wait(), 0);
    }
    const auto duration = std::chrono::steady_clock::now() - start;
    std::mt19937 random(PICRATIO_TEST_SEED);
    for (int round = 0; round < 12; ++round) {
        write_file(folder / "p.jpg", picture);
        const auto delay = duration * (round + std::uniform_real_distribution<double>(0, 1)(random)) / 12;
        BackgroundRun run(picratio_program, {"p.jpg", "p.jpg", "2"}, folder.path());
        std::this_thread::sleep_for(delay);
        run.signal(SIGTERM);
        const int status = run.wait();
        EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status;
        EXPECT_EQ(unless_old_or_copy(folder / "p.jpg", picture, copy), "") << "round " << round;
        EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"p.jpg"}) << "round " << round;
    }
}

// A file-size limit smaller than the copy ends the run by SIGXFSZ, as it would any command,
// with the picture as it was and no file left behind.
TEST(Replacement, AFileSizeLimitLeavesTheFileAsItWas)
{
    if (!built_programs_run_natively())
        GTEST_SKIP() << "the limit would apply to the emulator's own files too";
    const std::string picture = encode_jpeg(photo(640, 480).get(), 90);
    TemporaryFolder folder;
    const std::string limit = "--fsize=" + std::to_string(picture.size());
    for (const Folder kind : folder_kinds())
    for (const char *output : {"p.jpg", "new.jpg"}) {
        SCOPED_TRACE(std::string(output) + ", in a folder with " + folder_kind(kind));
        const FolderScope scope(kind);
        write_file(folder / "p.jpg", picture);
        const RunResult result = run_program("/usr/bin/prlimit", {limit, picratio_program.string(), "p.jpg", output, "2"},
                                             folder.path());
        EXPECT_EQ(result.status, 128 + SIGXFSZ) << result.err;
        EXPECT_TRUE(read_file(folder / "p.jpg") == picture);
        EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"p.jpg"});
    }
}

// A small ext4 file system of the test's own, mounted on a loop device: only where the test
// may mount one (as root, with loop devices); otherwise the tests that need it are skipped.
class LoopFileSystem {
public:
    // Makes a file system of `size` in `image` and mounts it; with no size, mounts the one
    // that `image` holds.
    LoopFileSystem(const fs::path &image, const fs::path &mount_point, const char *size = nullptr)
        : mount_point_(mount_point)
    {
        fs::create_directories(mount_point);
        if (geteuid() != 0) {
            why_not_ = "not root";
            return;
        }
        if (!fs::exists("/sbin/mkfs.ext4") || !fs::exists("/bin/mount")) {
            why_not_ = "no mkfs.ext4 or mount (e2fsprogs, mount)";
            return;
        }
        if (size == nullptr) {
            mount(image);
            return;
        }
        const RunResult made = run_program("/usr/bin/truncate", {"-s", size, image.string()}, "/");
        const RunResult formatted = run_program("/sbin/mkfs.ext4", {"-q", "-F", image.string()}, "/");
        if (made.status != 0 || formatted.status != 0) {
            why_not_ = "mkfs.ext4 failed: " + formatted.err;
            return;
        }
        mount(image);
    }
    ~LoopFileSystem() { unmount(); }

    void mount(const fs::path &image)
    {
        const RunResult mounted = run_program("/bin/mount", {"-o", "loop", image.string(), mount_point_.string()}, "/");
        mounted_ = mounted.status == 0;
        if (!mounted_)
            why_not_ = "mount failed: " + mounted.err;
    }
    void unmount()
    {
        if (mounted_)
            run_program("/bin/umount", {mount_point_.string()}, "/");
        mounted_ = false;
    }
    bool mounted() const { return mounted_; }
    const std::string &why_not() const { return why_not_; }

private:
    fs::path mount_point_;
    bool mounted_ = false;
    std::string why_not_;
};

// A disk that fills up while the copy is written: the error is reported, the picture stays
// as it was, and the copy's file is gone.
TEST(Replacement, AFullDiskLeavesTheFileAsItWas)
{
    TemporaryFolder folder;
    LoopFileSystem disk(folder / "disk.img", folder / "disk", "4M");
    if (!disk.mounted())
        GTEST_SKIP() << "no file system of the test's own to fill: " << disk.why_not();
    const fs::path on_disk = folder / "disk";
    const std::string picture = encode_jpeg(photo(640, 480).get(), 90);
    write_file(on_disk / "p.jpg", picture);
    // Fills what is left, but for a little less than the copy needs.
    const RunResult filled = run_program("/bin/dd", {"if=/dev/zero", "of=filler", "bs=4096"}, on_disk);
    ASSERT_NE(filled.status, 0);  // it ran until the disk was full
    fs::resize_file(on_disk / "filler", fs::file_size(on_disk / "filler") - picture.size());
    for (const Folder kind : folder_kinds()) {
        SCOPED_TRACE(folder_kind(kind));
        const FolderScope scope(kind);
        const RunResult result = run_built_program(picratio_program, {"p.jpg", "p.jpg", "2"}, on_disk);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "picratio: can't write p.jpg: No space left on device\n");
        EXPECT_TRUE(read_file(on_disk / "p.jpg") == picture);
        EXPECT_EQ(names_in(on_disk), (std::set<std::string>{"filler", "lost+found", "p.jpg"}));
    }
    // Through a dangling link, the file it leads to is never made.
    fs::create_symlink("made.jpg", on_disk / "dangling");
    const RunResult dangling = run_built_program(picratio_program, {"p.jpg", "dangling", "2"}, on_disk);
    EXPECT_EQ(dangling.status, 1);
    EXPECT_EQ(dangling.err, "picratio: can't write dangling: No space left on device\n");
    EXPECT_FALSE(fs::exists(on_disk / "made.jpg"));
    fs::remove(on_disk / "dangling");
    // In place (a file with a second link) where the file system reserves no room: the room
    // is made before the first byte is overwritten, so the file is as it was.
    if (built_programs_run_natively()) {
        fs::create_hard_link(on_disk / "p.jpg", on_disk / "second.jpg");
        // The room beside the file is less than the copy needs more than the file has.
        ASSERT_NE(run_program("/bin/dd", {"if=/dev/zero", "of=full", "bs=4096"}, on_disk).status, 0);
        const EnvironmentScope scope({"LD_PRELOAD=" PICRATIO_NO_FALLOCATE, "ASAN_OPTIONS=verify_asan_link_order=0"});
        const RunResult in_place = run_built_program(picratio_program, {"p.jpg", "p.jpg", "2"}, on_disk);
        EXPECT_EQ(in_place.status, 1);
        EXPECT_EQ(in_place.err, "picratio: can't write p.jpg: No space left on device\n");
        EXPECT_TRUE(read_file(on_disk / "p.jpg") == picture);
        fs::remove(on_disk / "second.jpg");
        fs::remove(on_disk / "full");
    }
}

// A file written in place (it has a second link) whose write fails after part of the copy went
// over it: the run says the file is damaged, since it can no longer be as it was.
TEST(Replacement, AWriteInPlaceThatFailsHalfWaySaysTheFileIsDamaged)
{
    if (!built_programs_run_natively())
        GTEST_SKIP() << "the preloaded library is built for this machine, not for the command's";
    TemporaryFolder folder;
    const std::string picture = encode_jpeg(photo(640, 480).get(), 90);
    write_file(folder / "p.jpg", picture);
    fs::create_hard_link(folder / "p.jpg", folder / "second.jpg");
    const EnvironmentScope scope({"LD_PRELOAD=" PICRATIO_WRITE_FAILS_MIDWAY, "ASAN_OPTIONS=verify_asan_link_order=0"});
    const RunResult result = run_built_program(picratio_program, {"p.jpg", "p.jpg", "0.5"}, folder.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "picratio: can't write p.jpg: Input/output error; it was being overwritten in place and is "
                          "damaged\n");
    EXPECT_FALSE(read_file(folder / "p.jpg") == picture);
}

// The disk's power cut under a mounted ext4: the file system shut down at once, its journal
// not flushed (FS_IOC_SHUTDOWN with NOLOGFLUSH, as xfstests cut the power), so that only what
// was already on the disk is found at the next mount. 0 or the errno.
int cut_the_power(const fs::path &mount_point)
{
    constexpr unsigned long shutdown = _IOR('X', 125, std::uint32_t);  // FS_IOC_SHUTDOWN
    constexpr std::uint32_t without_flushing_the_journal = 2;          // FS_SHUTDOWN_FLAGS_NOLOGFLUSH
    const int folder = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::uint32_t how = without_flushing_the_journal;
    const int error = folder >= 0 && ioctl(folder, shutdown, &how) == 0 ? 0 : errno;
    if (folder >= 0)
        close(folder);
    return error;
}

// Everything written so far, on the disk of `mount_point`.
void sync_disk(const fs::path &mount_point)
{
    const int folder = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(syncfs(folder), 0);
    close(folder);
}

// A power cut at once or a moment after a run that said it was done: the output holds the
// whole copy at the next mount, whether it was new, replaced by rename or written in place,
// and no file of the command's is left.
TEST(Replacement, APowerCutAfterARunLeavesTheWholeCopy)
{
    TemporaryFolder folder;
    LoopFileSystem disk(folder / "disk.img", folder / "disk", "64M");
    if (!disk.mounted())
        GTEST_SKIP() << "no file system of the test's own to cut: " << disk.why_not();
    const fs::path on_disk = folder / "disk";
    const std::string picture = encode_jpeg(photo(640, 480).get(), 90);
    const std::string old = encode_jpeg(photo(200, 150).get(), 80);
    const std::string copy = clean_copy(picture, "0.5");
    struct Case {
        const char *what;
        bool existing;
        bool second_link;
    };
    const Case cases[] = {{"a new output", false, false},
                          {"an output replaced by rename", true, false},
                          {"an output written in place", true, true}};
    std::mt19937 random(PICRATIO_TEST_SEED);
    for (const Folder kind : folder_kinds())
    for (const Case &each : cases)
    for (const int pause_ms : {0, 1 + static_cast<int>(random() % 300)}) {
        SCOPED_TRACE(std::string(each.what) + ", in a folder with " + folder_kind(kind) + ", cut after " +
                     std::to_string(pause_ms) + " ms");
        for (const auto &name : names_in(on_disk))
            if (name != "lost+found")
                fs::remove(on_disk / name);
        write_file(on_disk / "p.jpg", picture);
        std::set<std::string> names{"lost+found", "p.jpg", "out.jpg"};
        if (each.existing)
            write_file(on_disk / "out.jpg", old);
        if (each.second_link) {
            fs::create_hard_link(on_disk / "out.jpg", on_disk / "second.jpg");
            names.insert("second.jpg");
        }
        sync_disk(on_disk);
        {
            const FolderScope scope(kind);
            const RunResult run = run_built_program(picratio_program, {"p.jpg", "out.jpg", "0.5"}, on_disk);
            ASSERT_EQ(run.status, 0) << run.err;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (const int error = cut_the_power(on_disk); error != 0)
            GTEST_SKIP() << "this kernel can't shut ext4 down: " << std::strerror(error);
        disk.unmount();
        disk.mount(folder / "disk.img");
        ASSERT_TRUE(disk.mounted()) << disk.why_not();
        const std::string held = fs::exists(on_disk / "out.jpg") ? read_file(on_disk / "out.jpg") : "";
        EXPECT_TRUE(held == copy) << "the output holds " << held.size() << " bytes, not the copy's " << copy.size();
        EXPECT_EQ(names_in(on_disk), names);
    }
}

// Sixteen runs at once writing one file with a second hard link (so each writes it in place),
// round after round: each takes the file in turn, and it holds one run's whole copy after each
// round. PICRATIO_OVERLAP_ROUNDS sets the rounds (100, or 10 under an emulator).
TEST(Replacement, SixteenRunsOnAHardLinkedFileLeaveOneWholeCopy)
{
    const std::string picture = encode_jpeg(photo(320, 240).get(), 90);
    std::vector<std::string> ratios;
    std::set<std::string> copies;
    for (int run = 0; run < 16; ++run) {
        ratios.push_back("0." + std::to_string(50 + run));
        copies.insert(clean_copy(picture, ratios.back().c_str()));
    }
    TemporaryFolder folder;
    write_file(folder / "in.jpg", picture);
    write_file(folder / "out.jpg", "an old file");
    fs::create_hard_link(folder / "out.jpg", folder / "second.jpg");
    struct stat before {};
    ASSERT_EQ(stat((folder / "out.jpg").c_str(), &before), 0);
    for (int round = 0; round < PICRATIO_OVERLAP_ROUNDS; ++round) {
        std::vector<std::unique_ptr<BackgroundRun>> runs;
        for (const std::string &ratio : ratios)
            runs.push_back(std::make_unique<BackgroundRun>(picratio_program,
                                                           std::vector<std::string>{"in.jpg", "out.jpg", ratio},
                                                           folder.path()));
        for (auto &run : runs)
            EXPECT_EQ(run->wait(), 0);
        EXPECT_EQ(copies.count(read_file(folder / "out.jpg")), 1u) << "round " << round << ": not one run's copy";
        struct stat after {};
        ASSERT_EQ(stat((folder / "second.jpg").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"in.jpg", "out.jpg", "second.jpg"}));
    }
}

// A file written in place, killed right after the room for a longer copy is reserved and
// before its first byte: the file is as it was, not a byte longer.
TEST(Replacement, AKillAfterTheRoomIsReservedLeavesTheFileAsItWas)
{
    if (!strace_can_trace())
        GTEST_SKIP() << "strace can't trace the command here (no strace, ptrace not permitted, or an emulator)";
    const std::string picture = encode_jpeg(photo(640, 480).get(), 90);
    const std::string old = encode_jpeg(photo(200, 150).get(), 80);
    TemporaryFolder folder;
    const auto reset = [&] {
        for (const auto &name : names_in(folder.path()))
            fs::remove(folder / name);
        write_file(folder / "p.jpg", picture);
        write_file(folder / "out.jpg", old);
        fs::create_hard_link(folder / "out.jpg", folder / "second.jpg");
    };
    reset();
    const std::vector<std::string> arguments{"p.jpg", "out.jpg", "2"};
    std::vector<int> nths;
    const std::vector<std::string> calls =
        system_calls(Folder::unnamed_files, arguments, folder.path(), nullptr, &nths);
    const auto reserved = std::find(calls.begin(), calls.end(), "fallocate");
    ASSERT_TRUE(reserved != calls.end() && reserved + 1 != calls.end()) << "no fallocate before another call";
    const std::string next = *(reserved + 1);
    const int nth = nths[static_cast<std::size_t>(reserved + 1 - calls.begin())];
    reset();
    std::vector<std::string> words{"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + next,
                                   "-e", "inject=" + next + ":signal=KILL:when=" + std::to_string(nth)};
    for (const std::string &word : strace_environment(Folder::unnamed_files))
        words.push_back(word);
    words.push_back(picratio_program.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    run_program("/usr/bin/strace", words, folder.path());
    const std::string held = read_file(folder / "out.jpg");
    EXPECT_TRUE(held == old) << "killed before " << next << " #" << nth << ": " << held.size() << " bytes, not "
                             << old.size();
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"out.jpg", "p.jpg", "second.jpg"}));
}

// The copy written through another process's descriptor, /proc/PID/fd/N, by the confined
// command: to a file it holds (written in place) and to a pipe it holds.
TEST(Replacement, AnotherProcessSDescriptorIsWrittenThrough)
{
    const std::string picture = encode_jpeg(photo(64, 48).get(), 90);
    const std::string copy = clean_copy(picture, "0.5");
    TemporaryFolder folder;
    write_file(folder / "p.jpg", picture);
    write_file(folder / "held.jpg", "an old file");
    int pipe_ends[2], ready[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(pipe(ready), 0);
    // The other process: the file as its descriptor 20, the pipe's writing end as 21.
    const pid_t holder = fork();
    if (holder == 0) {
        const int file = open((folder / "held.jpg").c_str(), O_WRONLY);
        if (file >= 0 && dup2(file, 20) == 20 && dup2(pipe_ends[1], 21) == 21 && write(ready[1], "r", 1) == 1)
            pause();
        _exit(1);
    }
    close(pipe_ends[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const std::string descriptors = "/proc/" + std::to_string(holder) + "/fd/";
    const RunResult to_file = run_built_program(picratio_program, {"p.jpg", descriptors + "20", "0.5"}, folder.path());
    EXPECT_EQ(to_file.status, 0) << to_file.out << to_file.err;
    EXPECT_TRUE(read_file(folder / "held.jpg") == copy);
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        while (received.size() < copy.size()) {
            const ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
    });
    const RunResult to_pipe = run_built_program(picratio_program, {"p.jpg", descriptors + "21", "0.5"}, folder.path());
    kill(holder, SIGKILL);  // its end of the pipe closes, so the reader ends in any case
    reader.join();
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(to_pipe.status, 0) << to_pipe.out << to_pipe.err;
    EXPECT_TRUE(received == copy);
    close(pipe_ends[0]);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"held.jpg", "p.jpg"}));
}

// In an append-only folder, a file is written in place and a new one made at its name even
// where the file system has no unnamed files: no hidden name that nobody could remove.
TEST(Replacement, AnAppendOnlyFolderIsLeftWithNoHiddenName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a folder append-only";
    const std::string picture = encode_jpeg(photo(64, 48).get(), 90);
    const std::string copy = clean_copy(picture, "0.5");
    for (const Folder kind : folder_kinds()) {
        SCOPED_TRACE(folder_kind(kind));
        TemporaryFolder folder;
        write_file(folder / "p.jpg", picture);
        write_file(folder / "out.jpg", "an old file");
        const int opened = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        ASSERT_EQ(ioctl(opened, FS_IOC_GETFLAGS, &flags), 0);
        flags |= FS_APPEND_FL;
        if (ioctl(opened, FS_IOC_SETFLAGS, &flags) != 0) {
            close(opened);
            GTEST_SKIP() << "this file system takes no append-only folders: " << std::strerror(errno);
        }
        const FolderScope scope(kind);
        const RunResult existing = run_built_program(picratio_program, {"p.jpg", "out.jpg", "0.5"}, folder.path());
        const RunResult fresh = run_built_program(picratio_program, {"p.jpg", "new.jpg", "0.5"}, folder.path());
        const std::set<std::string> names = names_in(folder.path());
        flags &= ~FS_APPEND_FL;
        EXPECT_EQ(ioctl(opened, FS_IOC_SETFLAGS, &flags), 0);
        close(opened);
        EXPECT_EQ(existing.status, 0) << existing.err;
        EXPECT_EQ(fresh.status, 0) << fresh.err;
        EXPECT_TRUE(read_file(folder / "out.jpg") == copy);
        EXPECT_TRUE(read_file(folder / "new.jpg") == copy);
        EXPECT_EQ(names, (std::set<std::string>{"new.jpg", "out.jpg", "p.jpg"}));
    }
}

// A file written in place where the file system reserves no room: the room is made by writing
// past its end, and the whole copy written; a write failing before its first byte leaves the
// file as it was, and says so as a write error, not as damage.
TEST(Replacement, InPlaceWithoutFallocateOrWithAFirstWriteFailing)
{
    if (!built_programs_run_natively())
        GTEST_SKIP() << "the preloaded libraries are built for this machine, not for the command's";
    const std::string picture = encode_jpeg(photo(640, 480).get(), 90);
    const std::string old = encode_jpeg(photo(200, 150).get(), 80);
    const std::string copy = clean_copy(picture, "0.5");
    TemporaryFolder folder;
    write_file(folder / "p.jpg", picture);
    const auto make_linked = [&] {
        fs::remove(folder / "second.jpg");
        write_file(folder / "out.jpg", old);
        fs::create_hard_link(folder / "out.jpg", folder / "second.jpg");
    };
    make_linked();
    {
        const EnvironmentScope scope({"LD_PRELOAD=" PICRATIO_NO_FALLOCATE, "ASAN_OPTIONS=verify_asan_link_order=0"});
        const RunResult result = run_built_program(picratio_program, {"p.jpg", "out.jpg", "0.5"}, folder.path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(read_file(folder / "out.jpg") == copy);
    }
    make_linked();
    {
        const EnvironmentScope scope({"LD_PRELOAD=" PICRATIO_WRITE_FAILS_MIDWAY, "PICRATIO_WRITE_FAILS_AT_ONCE=1",
                                      "ASAN_OPTIONS=verify_asan_link_order=0"});
        const RunResult result = run_built_program(picratio_program, {"p.jpg", "out.jpg", "0.5"}, folder.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "picratio: can't write out.jpg: Input/output error\n");
        EXPECT_TRUE(read_file(folder / "out.jpg") == old);
    }
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"out.jpg", "p.jpg", "second.jpg"}));
}

}  // namespace
