// timeit [--remove FILE] COMMAND [ARGUMENT...]: runs the command once, its standard input,
// output and error on /dev/null, and prints the wall time from just before it starts to just
// after it ends, in seconds, and its exit status (128 + N for a signal N, 127 if it could not
// start). The benchmark calls it once per run, so its own start-up is never timed. With
// --remove, it first removes FILE (the previous run's output, so that every run writes a new
// file), untimed, with no process of its own.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char *argv[])
{
    if (argc >= 3 && strcmp(argv[1], "--remove") == 0) {
        unlink(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (argc < 2) {
        fputs("usage: timeit [--remove FILE] COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child;
    int status = 0;
    if (posix_spawnp(&child, argv[1], &actions, nullptr, argv + 1, environ) != 0)
        status = 127 << 8;
    else
        waitpid(child, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    printf("%.9f %d\n", static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9, code);
    return 0;
}
