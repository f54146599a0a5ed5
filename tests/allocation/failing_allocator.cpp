// picratio with one chosen allocation failing: the command's own main, with malloc, calloc and
// realloc replaced by versions that count the calls made from the start of main and fail the
// one numbered PICRATIO_FAIL_ALLOCATION. With PICRATIO_COUNT_ALLOCATIONS set, the number of
// calls is printed last on standard error. Everything in the process allocates through these,
// the libraries and the C library's streams included; free stays the C library's, which
// takes what its own allocator gave.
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

bool counting = false;
unsigned long calls = 0;
unsigned long failing_call = 0;  // 0: none fails

bool this_call_fails()
{
    if (!counting)
        return false;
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
    const char *failing = std::getenv("PICRATIO_FAIL_ALLOCATION");
    failing_call = failing != nullptr ? std::strtoul(failing, nullptr, 10) : 0;
    const bool report = std::getenv("PICRATIO_COUNT_ALLOCATIONS") != nullptr;
    counting = true;
    const int status = picratio::run_command(argc, argv);
    counting = false;
    if (report)
        std::fprintf(stderr, "allocations: %lu\n", calls);
    return status;
}
