#include "confinement.hpp"

#if PICRATIO_CONFINE

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include <fcntl.h>
#include <gd.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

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

// Gives `rights` (those the ruleset handles) beneath the open path `fd`. A file the kernel
// takes no rule for (a pipe: EBADFD) is left out, and stays writable as pipes are; false if
// any other rule can't be made, when the layer is better left out than the output unwritable.
bool grant(int ruleset, int fd, std::uint64_t rights, std::uint64_t handled)
{
    if (fd < 0)
        return true;
    landlock_path_beneath_attr beneath {};
    beneath.allowed_access = rights & handled;
    beneath.parent_fd = fd;
    return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0 || errno == EBADFD;
}

// A Landlock layer handling every right of the version, with the rules `output` names (none
// for the decoder). The process has no_new_privs already.
void restrict_files(const OutputGrant *output, int version)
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
    bool granted = true;
    if (output != nullptr) {
        // The folder: the unnamed copy and its link, or the hidden named copy, the rename
        // over the old name, the removal of a copy that failed, a write in place, and the
        // folder opened to flush it. Rename and link stay within the folder, which needs no
        // REFER.
        granted = grant(fd, output->folder,
                        LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                            LANDLOCK_ACCESS_FS_READ_DIR | fs_truncate,
                        handled);
        // The file written straight, opened again by its path or through /proc/self/fd: its
        // stream asks whether a device is a terminal.
        granted = granted &&
                  grant(fd, output->file, LANDLOCK_ACCESS_FS_WRITE_FILE | fs_truncate | fs_ioctl_dev, handled);
    }
    if (granted)
        syscall(SYS_landlock_restrict_self, fd, 0);
    close(fd);
}

#if defined(__arm__) || defined(__aarch64__)
// On Arm libjpeg-turbo reads /proc/cpuinfo the first time it codes a picture, to pick its
// SIMD code, which a confined run can't: a blank pixel of the command's own, encoded before
// the box, makes it pick the code an unconfined run would, in this process and the decoder
// forked from it.
void pick_simd_code()
{
    const gdImagePtr pixel = gdImageCreateTrueColor(1, 1);
    if (pixel == nullptr)
        return;
    int size = 0;
    gdFree(gdImageJpegPtr(pixel, &size, -1));
    gdImageDestroy(pixel);
}
#else
void pick_simd_code() {}
#endif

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
    // The call itself, not write(), which a library preloaded by a test may wrap in others.
    static_cast<void>(syscall(SYS_write, audit_log, line + at, sizeof line - at));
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

// Opened before the writer's Landlock layer, which would refuse it after; the decoder keeps
// it.
void open_audit_log()
{
    audit_log = open(PICRATIO_CONFINEMENT_AUDIT_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::uint32_t start_audit()
{
    struct sigaction action {};
    action.sa_sigaction = record_refusal;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);
    return SECCOMP_RET_TRAP;
}
#endif

// The decoder's calls allowed with any arguments: the allocator, abort's signal mask and
// handler, and the end (reading and seeking only its input: `input_calls`). Nothing that
// names a file, changes one or asks about one: its streams' buffers are made before it is
// confined.
constexpr long decoder_calls[] = {
#ifdef SYS_close
    SYS_close,
#endif
#ifdef SYS_brk
    SYS_brk,
#endif
#ifdef SYS_munmap
    SYS_munmap,
#endif
#ifdef SYS_mremap
    SYS_mremap,
#endif
#ifdef SYS_madvise
    SYS_madvise,  // libgd's MADV_POPULATE_WRITE of a big picture's rows, and malloc's trimming
#endif
#ifdef SYS_getpid
    SYS_getpid,
#endif
#ifdef SYS_gettid
    SYS_gettid,
#endif
#ifdef SYS_rt_sigprocmask
    SYS_rt_sigprocmask,
#endif
#ifdef SYS_rt_sigaction
    SYS_rt_sigaction,
#endif
#ifdef SYS_rt_sigreturn
    SYS_rt_sigreturn,
#endif
#ifdef SYS_sigreturn
    SYS_sigreturn,
#endif
#ifdef SYS_restart_syscall
    SYS_restart_syscall,
#endif
#ifdef SYS_exit_group
    SYS_exit_group,
#endif
};

// What the decoder calls on its input alone (the descriptor checked by the filter).
constexpr long input_calls[] = {
#ifdef SYS_read
    SYS_read,
#endif
#ifdef SYS_lseek
    SYS_lseek,
#endif
#ifdef SYS__llseek
    SYS__llseek,
#endif
};

// What the whole run in one process calls besides the decoder's, allowed with any arguments:
// writing the output and the messages (both the unnamed copy and the hidden one, the rename,
// in place, straight), time, limits and ids. Each processor has its own
// numbers and its own set (the 32-bit ones _llseek, fstat64, mmap2, ...; arm64 has none of
// the calls taking a bare path): a name the C library's headers don't define for this one
// isn't a call here. fchown and fchmod stay allowed on any open file, since the copy takes
// the replaced file's owner and mode: a filter sees only a descriptor's number, and Landlock
// has no right for them, so the input too could have its mode changed, though no other file.
constexpr long writer_calls[] = {
    // reading, writing the output and messages
#ifdef SYS_readv
    SYS_readv,
#endif
#ifdef SYS_pread64
    SYS_pread64,
#endif
#ifdef SYS_write
    SYS_write,
#endif
#ifdef SYS_writev
    SYS_writev,
#endif
#ifdef SYS_pwrite64
    SYS_pwrite64,
#endif
#ifdef SYS_fcntl
    SYS_fcntl,
#endif
#ifdef SYS_fcntl64
    SYS_fcntl64,
#endif
    // what files are, and opening and placing the output
#ifdef SYS_fstat
    SYS_fstat,
#endif
#ifdef SYS_fstat64
    SYS_fstat64,
#endif
#ifdef SYS_newfstatat
    SYS_newfstatat,
#endif
#ifdef SYS_fstatat64
    SYS_fstatat64,
#endif
#ifdef SYS_stat
    SYS_stat,
#endif
#ifdef SYS_stat64
    SYS_stat64,
#endif
#ifdef SYS_lstat
    SYS_lstat,
#endif
#ifdef SYS_lstat64
    SYS_lstat64,
#endif
#ifdef SYS_statx
    SYS_statx,
#endif
#ifdef SYS_readlink
    SYS_readlink,
#endif
#ifdef SYS_readlinkat
    SYS_readlinkat,
#endif
#ifdef SYS_open
    SYS_open,
#endif
#ifdef SYS_openat
    SYS_openat,
#endif
#ifdef SYS_openat2
    SYS_openat2,
#endif
#ifdef SYS_link
    SYS_link,
#endif
#ifdef SYS_linkat
    SYS_linkat,
#endif
#ifdef SYS_rename
    SYS_rename,
#endif
#ifdef SYS_renameat
    SYS_renameat,
#endif
#ifdef SYS_renameat2
    SYS_renameat2,
#endif
#ifdef SYS_unlink
    SYS_unlink,
#endif
#ifdef SYS_unlinkat
    SYS_unlinkat,
#endif
#ifdef SYS_fchown
    SYS_fchown,
#endif
#ifdef SYS_fchown32
    SYS_fchown32,
#endif
#ifdef SYS_fchmod
    SYS_fchmod,
#endif
#ifdef SYS_flistxattr
    SYS_flistxattr,
#endif
#ifdef SYS_fgetxattr
    SYS_fgetxattr,
#endif
#ifdef SYS_fsetxattr
    SYS_fsetxattr,
#endif
#ifdef SYS_fallocate
    SYS_fallocate,
#endif
#ifdef SYS_ftruncate
    SYS_ftruncate,
#endif
#ifdef SYS_ftruncate64
    SYS_ftruncate64,
#endif
#ifdef SYS_fsync
    SYS_fsync,
#endif
#ifdef SYS_fdatasync
    SYS_fdatasync,
#endif
#ifdef SYS_fstatfs
    SYS_fstatfs,
#endif
#ifdef SYS_fstatfs64
    SYS_fstatfs64,
#endif
    // the copy's random name, time, limits, the run's own ids, futexes and the end
#ifdef SYS_getrandom
    SYS_getrandom,
#endif
#ifdef SYS_clock_gettime
    SYS_clock_gettime,
#endif
#ifdef SYS_clock_gettime64
    SYS_clock_gettime64,
#endif
#ifdef SYS_gettimeofday
    SYS_gettimeofday,
#endif
#ifdef SYS_getrlimit
    SYS_getrlimit,
#endif
#ifdef SYS_ugetrlimit
    SYS_ugetrlimit,
#endif
#ifdef SYS_prlimit64
    SYS_prlimit64,
#endif
#ifdef SYS_getuid
    SYS_getuid,
#endif
#ifdef SYS_getuid32
    SYS_getuid32,
#endif
#ifdef SYS_geteuid
    SYS_geteuid,
#endif
#ifdef SYS_geteuid32
    SYS_geteuid32,
#endif
#ifdef SYS_getgid
    SYS_getgid,
#endif
#ifdef SYS_getgid32
    SYS_getgid32,
#endif
#ifdef SYS_getegid
    SYS_getegid,
#endif
#ifdef SYS_getegid32
    SYS_getegid32,
#endif
#ifdef SYS_futex
    SYS_futex,
#endif
#ifdef SYS_exit
    SYS_exit,
#endif
};

// The calls that end the run: running a program, a new process or thread, tracing or
// reading another process, and sockets (i386's socketcall carries them all).
constexpr long fatal_calls[] = {
#ifdef SYS_execve
    SYS_execve,
#endif
#ifdef SYS_execveat
    SYS_execveat,
#endif
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
#ifdef SYS_clone
    SYS_clone,
#endif
#ifdef SYS_clone3
    SYS_clone3,
#endif
#ifdef SYS_ptrace
    SYS_ptrace,
#endif
#ifdef SYS_process_vm_readv
    SYS_process_vm_readv,
#endif
#ifdef SYS_process_vm_writev
    SYS_process_vm_writev,
#endif
#ifdef SYS_socketcall
    SYS_socketcall,
#endif
#ifdef SYS_socket
    SYS_socket,
#endif
#ifdef SYS_socketpair
    SYS_socketpair,
#endif
};

// One call's rule: allowed, or given `action`, or allowed only when the low 32 bits of its
// argument `index` (all the kernel reads of an int, and where the flags tested are) equal one
// of the `count` values (BPF_JEQ) or have no bit of the first set (BPF_JSET).
struct Rule {
    std::uint32_t call;
    std::uint32_t action = SECCOMP_RET_ALLOW;
    std::uint16_t test = 0;  // 0: no condition
    unsigned index = 0;
    std::uint32_t values[4] = {};
    unsigned count = 1;
};

// Every call of the lists, those on the input alone, and the eight others with a condition
// (mmap, mmap2, mprotect, kill, tgkill, tkill, write or ioctl, writev).
constexpr std::size_t most_rules =
    std::size(decoder_calls) + std::size(writer_calls) + std::size(fatal_calls) + std::size(input_calls) + 8;

// The filter, as the kernel runs it on each call: the processor checked first (a call made
// in another one's convention, as x86-64's 32-bit int 0x80, ends the run), then the number,
// found in a tree of comparisons: the kernel runs the filter for every call number when it is
// loaded, to learn which are always allowed, and a straight list of a hundred comparisons
// made that cost half a millisecond a run.
class Filter {
public:
    explicit Filter(std::uint32_t refused) : refused_(refused) {}

    void add(Rule rule)
    {
        if (rules_count_ < most_rules)
            rules_[rules_count_++] = rule;
    }

    // Installs the filter; false if it can't be written or the kernel takes none.
    bool load_into_kernel()
    {
        if (!check_processor())
            return false;
        std::sort(rules_, rules_ + rules_count_, [](const Rule &a, const Rule &b) { return a.call < b.call; });
        // A call named twice keeps its first rule.
        std::size_t unique = 0;
        for (std::size_t at = 0; at < rules_count_; ++at)
            if (unique == 0 || rules_[unique - 1].call != rules_[at].call)
                rules_[unique++] = rules_[at];
        tree(rules_, unique);
        if (overflowed_)
            return false;
        sock_fprog program {static_cast<unsigned short>(length_), code_};
        // Without SPEC_ALLOW the kernel would also turn on its speculative store bypass
        // mitigation for the process, which protects nothing here: the filtered code and the
        // memory it could read are the same process's. Kernels before 4.17 know no flag, and
        // before 3.17 no seccomp call.
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &program) == 0)
            return true;
        if (errno == EINVAL && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0)
            return true;
        return errno == ENOSYS && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
    }

private:
    // Each rule takes at most eight instructions; each node of the tree one, and each leaf
    // one for the refusal: fewer than two per rule together. Six check the processor.
    static constexpr std::size_t capacity = 10 * most_rules + 6;

    bool check_processor()
    {
#if defined(__x86_64__)
        constexpr std::uint32_t processor = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
        constexpr std::uint32_t processor = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        constexpr std::uint32_t processor = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        constexpr std::uint32_t processor = AUDIT_ARCH_ARM;
#else
        return false;
#endif
        load(offsetof(seccomp_data, arch));
        jump_if(BPF_JEQ, processor, 1, 0);
        give(SECCOMP_RET_KILL_PROCESS);
        load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
        // x32's numbers, the same calls with this bit set.
        jump_if(BPF_JGE, 0x40000000, 0, 1);
        give(SECCOMP_RET_KILL_PROCESS);
#endif
        return true;
    }

    // The rules of `count` sorted calls: a few compared in turn, the refusal after them;
    // more split in two halves at the middle call's number.
    void tree(const Rule *rules, std::size_t count)
    {
        if (count <= 3) {
            for (std::size_t at = 0; at < count; ++at)
                rule(rules[at]);
            give(refused_);
            return;
        }
        const std::size_t half = count / 2;
        const std::size_t split = length_;
        jump_if(BPF_JGE, rules[half].call, 0, 0);
        tree(rules, half);
        const std::size_t skipped = length_ - split - 1;
        if (skipped > 255)  // a jump reaches that far at most
            overflowed_ = true;
        else if (split < capacity)
            code_[split].jt = static_cast<std::uint8_t>(skipped);
        tree(rules + half, count - half);
    }

    // The call's number compared; then, for a condition, its argument: allowed on the
    // test's branch that leads to the first return, refused on the other. Any other call
    // skips the block with its number still loaded.
    void rule(const Rule &r)
    {
        if (r.test == 0) {
            jump_if(BPF_JEQ, r.call, 0, 1);
            give(r.action);
            return;
        }
        const unsigned count = r.test == BPF_JEQ ? std::min(r.count, 4u) : 1;
        jump_if(BPF_JEQ, r.call, 0, static_cast<std::uint8_t>(count + 3));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        load(offsetof(seccomp_data, args) + 8 * r.index);
#else
        load(offsetof(seccomp_data, args) + 8 * r.index + 4);
#endif
        if (r.test == BPF_JEQ) {
            // Each equal value jumps to the allowing return; the last unequal one falls to
            // the refusal.
            for (unsigned at = 0; at < count; ++at) {
                const bool last = at + 1 == count;
                jump_if(BPF_JEQ, r.values[at], static_cast<std::uint8_t>(count - 1 - at), last ? 1 : 0);
            }
        } else {
            jump_if(BPF_JSET, r.values[0], 1, 0);
        }
        give(SECCOMP_RET_ALLOW);
        give(refused_);
    }

    void put(sock_filter instruction)
    {
        if (length_ == capacity) {
            overflowed_ = true;
            return;
        }
        code_[length_++] = instruction;
    }
    void load(std::size_t offset) { put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset))); }
    void give(std::uint32_t action) { put(BPF_STMT(BPF_RET | BPF_K, action)); }
    void jump_if(std::uint16_t test, std::uint32_t value, std::uint8_t if_true, std::uint8_t if_false)
    {
        put(BPF_JUMP(static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), value, if_true, if_false));
    }

    std::uint32_t refused_;
    Rule rules_[most_rules] {};
    std::size_t rules_count_ = 0;
    sock_filter code_[capacity] {};
    std::size_t length_ = 0;
    bool overflowed_ = false;
};

std::uint32_t number(long call)
{
    return static_cast<std::uint32_t>(call);
}

// What a refused call gets: ENOSYS, or, in the audit build, a line in the record.
std::uint32_t refusal()
{
#ifdef PICRATIO_CONFINEMENT_AUDIT_LOG
    return start_audit();
#else
    return SECCOMP_RET_ERRNO | ENOSYS;
#endif
}

// The seccomp layer, last, since it forbids the calls that set up Landlock: the calls
// `allowed` with any arguments, those both filters allow with conditions, and those that end
// the run. Written here rather than with libseccomp, whose version in Debian 12 (2.5.4), when
// one of the several hundred allocations it makes for these rules fails, still reports
// success and loads a filter with rules missing, which would refuse the run its own output.
Filter filter_of(const long *allowed, std::size_t count)
{
    const std::uint32_t refused = refusal();
#ifdef PICRATIO_CONFINEMENT_AUDIT_LOG
    const std::uint32_t fatal = refused;
#else
    const std::uint32_t fatal = SECCOMP_RET_KILL_PROCESS;
#endif
    Filter filter(refused);
    for (std::size_t at = 0; at < count; ++at)
        filter.add({number(allowed[at])});
    // Memory never made executable.
#if defined(SYS_mmap) && !defined(__i386__)  // i386's old mmap takes its arguments in memory: refused
    filter.add({number(SYS_mmap), SECCOMP_RET_ALLOW, BPF_JSET, 2, {PROT_EXEC}});
#endif
#ifdef SYS_mmap2
    filter.add({number(SYS_mmap2), SECCOMP_RET_ALLOW, BPF_JSET, 2, {PROT_EXEC}});
#endif
    filter.add({number(SYS_mprotect), SECCOMP_RET_ALLOW, BPF_JSET, 2, {PROT_EXEC}});
    // SIGXFSZ raised on itself past the file size limit, and abort's SIGABRT.
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const long call : {SYS_kill, SYS_tgkill, SYS_tkill})
        filter.add({number(call), SECCOMP_RET_ALLOW, BPF_JEQ, 0, {self}});
    for (const long call : fatal_calls)
        filter.add({number(call), fatal});
    return filter;
}

// Whether this kernel takes seccomp filters: asked with a call that changes nothing.
bool seccomp_available()
{
    std::uint32_t action = SECCOMP_RET_KILL_PROCESS;
    return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// Makes the buffers of the input's stream and of standard output now. The C library makes a
// stream's buffer at its first use, sized by an fstat, and asks then whether standard output
// is a terminal (which makes it line-buffered): calls the decoder's box refuses. Standard
// error has no buffer.
void ready_streams(std::FILE *input)
{
    // Fully buffered with no buffer given: glibc makes the buffer now, as its first use
    // would. Without the memory for one, a stream goes unbuffered, which needs none.
    if (std::setvbuf(input, nullptr, _IOFBF, 0) != 0)
        std::setvbuf(input, nullptr, _IONBF, 0);
    if (std::setvbuf(stdout, nullptr, _IOFBF, 0) != 0)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else if (isatty(1))
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

// Closes every descriptor but the standard streams, `input` and the `kept` (-1 for none), so
// that nothing the caller left open reaches the decoder.
void close_all_but(int input, const int (&kept)[4])
{
    unsigned from = 3;
    for (;;) {
        // The lowest descriptor kept from `from` on, if any.
        unsigned next = ~0U;
        const auto lower = [&](int fd) {
            if (fd >= 0 && static_cast<unsigned>(fd) >= from && static_cast<unsigned>(fd) < next)
                next = static_cast<unsigned>(fd);
        };
        lower(input);
        for (const int fd : kept)
            lower(fd);
        if (next > from && close_range(from, next - 1, 0) != 0) {
            // A kernel before 5.9: each one in turn, up to the limit of descriptors, or, for
            // no limit, the kernel's default most (fs.nr_open).
            rlimit limit {};
            const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
            const rlim_t last = std::min<rlim_t>({most, next, rlim_t {1} << 20});
            for (unsigned fd = from; fd < last; ++fd)
                close(static_cast<int>(fd));
        }
        if (next == ~0U)
            return;
        from = next + 1;
    }
}

}  // namespace

bool confinement_available()
{
    return !RUNNING_ON_VALGRIND && (landlock_version() > 0 || seccomp_available());
}

void confine_writer(const OutputGrant &grant)
{
    // Both layers need it, and it keeps a program the run could start from gaining rights.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return;
#ifdef PICRATIO_CONFINEMENT_AUDIT_LOG
    open_audit_log();
#endif
    pick_simd_code();
    restrict_files(&grant, landlock_version());
}

void confine_decoder(std::FILE *input, int channel)
{
    ready_streams(input);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return;
    int writable[] = {1, 2, channel, -1};
#ifdef PICRATIO_CONFINEMENT_AUDIT_LOG
    writable[3] = audit_log;
#endif
    close_all_but(fileno(input), writable);
    restrict_files(nullptr, landlock_version());
    Filter filter = filter_of(decoder_calls, std::size(decoder_calls));
    // Messages, and the copy's bytes to the writer, and nothing else written.
    Rule write {number(SYS_write), SECCOMP_RET_ALLOW, BPF_JEQ, 0, {}, 0};
    for (const int fd : writable)
        if (fd >= 0)
            write.values[write.count++] = static_cast<std::uint32_t>(fd);
    filter.add(write);
    // Reading and seeking only the input: not standard input, which may be the caller's list
    // of names, nor a terminal.
    const auto input_fd = static_cast<std::uint32_t>(fileno(input));
    for (const long call : input_calls)
        filter.add({number(call), SECCOMP_RET_ALLOW, BPF_JEQ, 0, {input_fd}});
    // The C library's last words before an abort (a corrupted heap, a smashed stack).
#ifdef SYS_writev
    filter.add({number(SYS_writev), SECCOMP_RET_ALLOW, BPF_JEQ, 0, {2}});
#endif
    static_cast<void>(filter.load_into_kernel());
}

void confine_run()
{
    Filter filter = filter_of(decoder_calls, std::size(decoder_calls));
    // The input's calls on any descriptor, as the writing step reads and seeks too.
    for (const long call : input_calls)
        filter.add({number(call)});
    for (const long call : writer_calls)
        filter.add({number(call)});
    // stdio's question whether a stream is a terminal, and the writing step's reading and
    // setting of the copy's file flags (append-only, ...), and no other ioctl (TIOCSTI, ...).
    filter.add({number(SYS_ioctl), SECCOMP_RET_ALLOW, BPF_JEQ, 1,
                {TCGETS, static_cast<std::uint32_t>(FS_IOC_GETFLAGS), static_cast<std::uint32_t>(FS_IOC_SETFLAGS)},
                3});
    static_cast<void>(filter.load_into_kernel());
}

const char *confinement_summary()
{
    if (RUNNING_ON_VALGRIND)
        return "confined: nothing (under valgrind)";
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

bool confinement_available()
{
    return false;
}
void confine_writer(const OutputGrant &) {}
void confine_decoder(std::FILE *, int) {}
void confine_run() {}

const char *confinement_summary()
{
    return "confined: nothing (built without confinement)";
}

}  // namespace picratio

#endif
