// The run's box: once the input is open and before the decoder reads a byte of it, the run
// gives up everything but writing its output, so that a picture crafted to take over the
// decoder can't read the user's files, write elsewhere, run a program, open a socket or
// signal another process.
//
// Two layers, each applied where the kernel has it and silently left out where it doesn't:
//
//   Landlock: every file-system right the running kernel knows is taken away, as are TCP
//     bind and connect and, from its sixth version, abstract sockets and signals to other
//     processes; given back are only writing, making, removing and truncating files in and
//     below the output's folder (the copy made beside the output and renamed over it), and
//     writing to the file, device or pipe written straight. Nothing is readable: the input is open.
//   seccomp: an allowlist of what the rest of the run calls, with mmap and mprotect never
//     executable, ioctl only to ask whether a stream is a terminal, kill and tgkill only of
//     the run itself. Running a program, a new process, tracing another and sockets end the
//     run; any other call answers ENOSYS, so that the C library falls back as on an older
//     kernel.
//
// Confinement never fails a run: what the kernel refuses to set up is left out. Builds with
// the sanitizers or for fuzzing have none (their runtimes need what the filter forbids), nor
// a build configured with PICRATIO_CONFINE=OFF.
#pragma once

namespace picratio {

// What the run will write once confined, found before the decode and opened O_PATH: the
// folder its copy is made in and renamed in (O_PATH | O_DIRECTORY), and the non-folder file
// written straight or in place (a device, a pipe, a file with several links). -1 for none.
// Confinement only reads them; their owner closes them.
struct OutputGrant {
    int folder = -1;
    int file = -1;
};

// Whether a run confines itself. The command always does; a program that calls the run
// more than once in one process (the fuzz targets' replay) must not, since the first run's
// box would stay on the next ones.
enum class Confinement { on, off };

// Confines the rest of the process's life to writing what `grant` names, best effort.
void confine_run(const OutputGrant &grant);

// What a run would be confined by on this kernel, for the usage message: for example
// "confined: Landlock 6, seccomp", or "confined: nothing".
const char *confinement_summary();

}  // namespace picratio
