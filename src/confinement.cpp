#include "confinement.hpp"

#if PICRATIO_CONFINE

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace picratio {
namespace {

// Landlock as its latest version knows it. Debian 12's kernel headers describe only its first
// two versions; each right below is handled only where the running kernel's version has it.
constexpr std::uint64_t fs_truncate = 1ULL << 14;   // version 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;  // version 5
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;   // version 4
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // version 6
constexpr std::uint64_t scope_signal = 1ULL << 1;
// The highest version whose rights the command knows; a newer kernel is used up to it.
constexpr int highest_known_landlock = 6;

// The kernel's struct landlock_ruleset_attr of version 6. An older kernel takes the longer
// record as long as the fields it doesn't know are zero.
struct RulesetAttributes {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

// The Landlock version of the running kernel, up to the highest the command knows; 0 without
// Landlock (an older kernel, Landlock left out of its boot, or an emulator).
int landlock_version()
{
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version <= 0)
        return 0;
    return version < highest_known_landlock ? static_cast<int>(version) : highest_known_landlock;
}

// Every file-system right of the version: what a rule may give back, anything else is denied.
std::uint64_t fs_rights(int version)
{
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1: bits 0 to 12
    if (version >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3)
        rights |= fs_truncate;
    if (version >= 5)
        rights |= fs_ioctl_dev;
    return rights;
}

// Gives `rights` (those the ruleset handles) beneath the open path `fd`; a file the kernel
// takes no rule for (a pipe) is simply not granted, and stays writable as pipes are.
void grant(int ruleset, int fd, std::uint64_t rights, std::uint64_t handled)
{
    if (fd < 0)
        return;
    landlock_path_beneath_attr beneath {};
    beneath.allowed_access = rights & handled;
    beneath.parent_fd = fd;
    syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
}

// The Landlock layer. The process has no_new_privs already.
void restrict_files(const OutputGrant &output, int version)
{
    if (version == 0)
        return;
    RulesetAttributes attributes;
    attributes.handled_access_fs = fs_rights(version);
    if (version >= 4)
        attributes.handled_access_net = net_bind_tcp | net_connect_tcp;
    if (version >= 6)
        attributes.scoped = scope_abstract_unix_socket | scope_signal;
    const long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
    if (ruleset < 0)
        return;
    const int fd = static_cast<int>(ruleset);
    const std::uint64_t handled = attributes.handled_access_fs;
    // The folder: the unnamed copy and its link, or the hidden named copy, the rename over
    // the old name, the removal of a copy that failed, and a write in place. Rename and link
    // stay within the folder, which needs no REFER.
    grant(fd, output.folder,
          LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE | fs_truncate,
          handled);
    // The file written straight: its stream asks whether a device is a terminal.
    grant(fd, output.file, LANDLOCK_ACCESS_FS_WRITE_FILE | fs_truncate | fs_ioctl_dev, handled);
#if defined(__arm__) || defined(__aarch64__)
    // On Arm libjpeg-turbo reads /proc/cpuinfo in the first decode to pick its SIMD code: the
    // confined run must pick the same.
    const int cpuinfo = open("/proc/cpuinfo", O_PATH | O_CLOEXEC);
    grant(fd, cpuinfo, LANDLOCK_ACCESS_FS_READ_FILE, handled);
    if (cpuinfo >= 0)
        close(cpuinfo);
#endif
    syscall(SYS_landlock_restrict_self, fd, 0);
    close(fd);
}

#ifdef PICRATIO_CONFINEMENT_AUDIT_LOG
// The audit build: a call the filter would refuse is instead written, by number, to the file
// named at build time, and answers ENOSYS, so that a test suite can show at its end that its
// runs needed nothing the filter lacks. A signal handler rather than the kernel's log, which a
// CI's sandbox may not let a test read.
int audit_log = -1;

void record_refusal(int, siginfo_t *info, void *context)
{
    char line[16];
    std::size_t at = sizeof line;
    line[--at] = '\n';
    unsigned number = static_cast<unsigned>(info->si_syscall);
    do {
        line[--at] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 && at > 0);
    static_cast<void>(write(audit_log, line + at, sizeof line - at));
    auto *registers = &static_cast<ucontext_t *>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers->gregs[REG_RAX] = -ENOSYS;
#elif defined(__i386__)
    registers->gregs[REG_EAX] = -ENOSYS;
#elif defined(__aarch64__)
    registers->regs[0] = static_cast<unsigned long long>(-ENOSYS);
#elif defined(__arm__)
    registers->arm_r0 = static_cast<unsigned long>(-ENOSYS);
#else
#error "the audit build knows no return register on this processor"
#endif
}

std::uint32_t start_audit()
{
    audit_log = open(PICRATIO_CONFINEMENT_AUDIT_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct sigaction action {};
    action.sa_sigaction = record_refusal;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);
    return SCMP_ACT_TRAP;
}
#endif

// The calls of the rest of the run, allowed with any arguments: reading the input, writing
// the output and the messages (both the unnamed copy and the hidden one, the rename, in
// place, straight), the allocator, time, limits and the end. Names of other processors'
// calls (the 32-bit ones) resolve to nothing here and are left out.
constexpr const char *allowed_calls[] = {
    // reading the input, streams and messages
    "read", "readv", "pread64", "write", "writev", "pwrite64", "lseek", "_llseek", "close",
    "fcntl", "fcntl64",
    // what files are, and opening and placing the output
    "fstat", "fstat64", "newfstatat", "fstatat64", "stat", "stat64", "lstat", "lstat64", "statx",
    "readlink", "readlinkat", "open", "openat", "openat2", "link", "linkat", "rename", "renameat",
    "renameat2", "unlink", "unlinkat", "fchown", "fchown32", "fchmod", "flistxattr", "fgetxattr",
    "fallocate", "ftruncate", "ftruncate64", "fsync", "fdatasync", "fstatfs", "fstatfs64",
    // memory (mmap and mprotect below, never executable)
    "brk", "munmap", "mremap", "madvise",
    // the copy's random name, time, limits, the run's own ids, signals and the end
    "getrandom", "clock_gettime", "clock_gettime64", "gettimeofday", "getrlimit", "ugetrlimit", "prlimit64",
    "getpid", "gettid", "getuid", "getuid32", "geteuid", "geteuid32", "getgid", "getgid32", "getegid",
    "getegid32", "rt_sigprocmask", "rt_sigaction", "rt_sigreturn", "sigreturn", "restart_syscall", "futex",
    "exit", "exit_group",
};

// The calls that end the run: running a program, a new process or thread, tracing or
// reading another process, and sockets (i386's socketcall carries them all).
constexpr const char *fatal_calls[] = {
    "execve", "execveat", "fork", "vfork", "clone", "clone3", "ptrace", "process_vm_readv",
    "process_vm_writev", "socketcall", "socket", "socketpair",
};

void add_rule(scmp_filter_ctx filter, std::uint32_t action, const char *name, unsigned count = 0,
              scmp_arg_cmp condition = {})
{
    const int call = seccomp_syscall_resolve_name(name);
    if (call == __NR_SCMP_ERROR)
        return;
    // A rule the library can't make on this processor is left out, as is the call.
    if (count == 0)
        static_cast<void>(seccomp_rule_add(filter, action, call, 0));
    else
        static_cast<void>(seccomp_rule_add(filter, action, call, 1, condition));
}

// The seccomp layer, last, since it forbids the calls that set up Landlock.
bool filter_calls()
{
    std::uint32_t refused = SCMP_ACT_ERRNO(ENOSYS);
    std::uint32_t fatal = SCMP_ACT_KILL_PROCESS;
#ifdef PICRATIO_CONFINEMENT_AUDIT_LOG
    refused = fatal = start_audit();
#endif
    const scmp_filter_ctx filter = seccomp_init(refused);
    if (filter == nullptr)
        return false;
    for (const char *name : allowed_calls)
        add_rule(filter, SCMP_ACT_ALLOW, name);
    const scmp_arg_cmp not_executable = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
    for (const char *name : {"mmap", "mmap2", "mprotect"})
        add_rule(filter, SCMP_ACT_ALLOW, name, 1, not_executable);
    // stdio's question whether a stream is a terminal, and no other ioctl (TIOCSTI, ...).
    add_rule(filter, SCMP_ACT_ALLOW, "ioctl", 1, SCMP_A1(SCMP_CMP_EQ, TCGETS));
    // SIGXFSZ raised on itself past the file size limit, and abort's SIGABRT.
    const auto self = static_cast<scmp_datum_t>(getpid());
    for (const char *name : {"kill", "tgkill", "tkill"})
        add_rule(filter, SCMP_ACT_ALLOW, name, 1, SCMP_A0(SCMP_CMP_EQ, self));
    for (const char *name : fatal_calls)
        add_rule(filter, fatal, name);
    const bool loaded = seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

// Whether this kernel takes seccomp filters: asked with a call that changes nothing.
bool seccomp_available()
{
    std::uint32_t action = SECCOMP_RET_KILL_PROCESS;
    return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

}  // namespace

void confine_run(const OutputGrant &grant)
{
    // Both layers need it, and it keeps a program the run could start from gaining rights.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return;
    restrict_files(grant, landlock_version());
    static_cast<void>(filter_calls());
}

const char *confinement_summary()
{
    static char summary[64];
    const int version = landlock_version();
    const bool filtered = seccomp_available();
    const char *audit = "";
#ifdef PICRATIO_CONFINEMENT_AUDIT_LOG
    audit = filtered ? " (audit)" : "";
#endif
    if (version > 0)
        std::snprintf(summary, sizeof summary, "confined: Landlock %d%s%s", version, filtered ? ", seccomp" : "",
                      audit);
    else
        std::snprintf(summary, sizeof summary, "confined: %s%s", filtered ? "seccomp" : "nothing", audit);
    return summary;
}

}  // namespace picratio

#else  // built without confinement

namespace picratio {

void confine_run(const OutputGrant &) {}

const char *confinement_summary()
{
    return "confined: nothing (built without confinement)";
}

}  // namespace picratio

#endif
