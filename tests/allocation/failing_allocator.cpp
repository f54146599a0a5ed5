// picratio with one chosen allocation failing: the command's own main, with malloc, calloc and
// realloc replaced by versions that count every call from the start of the process and fail
// the one numbered PICRATIO_FAIL_ALLOCATION. With PICRATIO_COUNT_ALLOCATIONS set, the number
// of calls, and how many of them came before main, are printed last on standard error.
// Everything in the process allocates through these, the libraries' initializers and the C
// library's streams included; free stays the C library's, which takes what its own allocator
// gave.
//
// Test use only: the command itself reads no variable of its own.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "command.hpp"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
}

namespace {

unsigned long calls = 0;
bool failing_call_read = false;
unsigned long failing_call = 0;  // 0: none fails

// The environment is in place before the first initializer runs, and neither getenv nor
// strtoul allocates, so the number is read at the first call.
bool this_call_fails()
{
    if (!failing_call_read) {
        failing_call_read = true;
        const char *text = std::getenv("PICRATIO_FAIL_ALLOCATION");
        failing_call = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
    }
    ++calls;
    if (calls != failing_call)
        return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" void *malloc(std::size_t size)
{
    return this_call_fails() ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size)
{
    return this_call_fails() ? nullptr : __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, std::size_t size)
{
    return this_call_fails() ? nullptr : __libc_realloc(block, size);
}

int main(int argc, char *argv[])
{
    const unsigned long before_main = calls;
    const int status = picratio::run_command(argc, argv);
    if (std::getenv("PICRATIO_COUNT_ALLOCATIONS") != nullptr)
        std::fprintf(stderr, "allocations: %lu, before main: %lu\n", calls, before_main);
    return status;
}
