// Linked into every program of a sanitizer build: any finding aborts the process, so that it
// can never pass for one of the command's own exit statuses, and leaks count as findings.
extern "C" const char *__asan_default_options()
{
    return "abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}
