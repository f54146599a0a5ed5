// The run's boxes: once the input is open and before the decoder reads a byte of it, the run
// splits in two (src/decoder_process): a decoder that gives up every right but sending its
// copy's bytes and its messages, and a writer that never reads a byte of the picture and may
// only write its output. A picture crafted to take over the decoder can then read no file,
// write no file, run no program, open no socket and signal no other process.
//
// Two layers, each applied where the kernel has it and silently left out where it doesn't:
//
//   Landlock: the decoder handles every file-system right the command knows, TCP bind and
//     connect and, from Landlock's sixth version, abstract sockets and signals to other
//     processes, and gives none back. The writer's layer gives back only writing, making,
//     removing and truncating files and listing folders in and below the output's folder (the
//     copy made beside the output and renamed over it), and writing to the file, device or
//     pipe written straight. Nothing is readable in either: the input is open.
//   seccomp: the decoder's allowlist is what decoding, scaling and encoding in memory call:
//     reading only its input, writing only to its channel and the standard streams (and
//     the C library's abort message, by writev, to standard error), memory never made
//     executable, signals only to itself, and the end. Running a program, a new process,
//     tracing another and sockets end the run; any other call answers ENOSYS, so that the C
//     library falls back as on an older kernel. The filter alone keeps the decoder off the
//     file system where there is no Landlock. The writer has no filter: it runs no code of
//     the picture's, and takes from the decoder only bytes it writes as they are.
//
// Where the run can't split (the kernel refuses the fork), it stays one process in the box it
// had before the split: the writer's Landlock layer, and a filter allowing what decoding and
// writing both call.
//
// Confinement never fails a run: what the kernel refuses to set up is left out. Builds with
// the sanitizers or for fuzzing have none (their runtimes need what the filter forbids), nor
// a build configured with PICRATIO_CONFINE=OFF, nor a run under valgrind, which can't run its
// own calls under the filter.
#pragma once

#include <cstdio>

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

// Whether the run confines itself on this kernel, with either layer: if not, it runs in one
// process, as it would unconfined.
bool confinement_available();

// The writer's layer, made before the split so that the decoder's is nested in it (a process
// in a Landlock domain can signal only the processes of its own and nested domains, and its
// death signal reaches the decoder only so). Also sets no_new_privs, which both layers need.
void confine_writer(const OutputGrant &grant);

// The decoder, in the new process: closes every descriptor but the standard streams, the
// input's and `channel`, readies the streams so that they need no call the box forbids, and
// confines the rest of its life to reading the input and writing to `channel` and the
// standard streams.
void confine_decoder(std::FILE *input, int channel);

// The one-process box, where the run can't split: confine_writer's layer and a filter of
// what the whole run calls.
void confine_run();

// What a run would be confined by on this kernel, for the usage message: for example
// "confined: Landlock 6, seccomp", or "confined: nothing".
const char *confinement_summary();

}  // namespace picratio
