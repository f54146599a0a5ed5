// The run in two processes, once the input is open and the output found: the decoder, a child
// confined to reading the input and sending its copy, decodes, scales and encodes; the writer,
// the process the command started as, reads not a byte of the picture, takes the copy's bytes
// from the decoder and writes them to the output. What the decoder says on the standard
// streams, and the status it ends with, are the run's.
//
// The channel is a pipe carrying one message: the copy's size, as 8 bytes in this machine's
// order, then that many bytes, then the end of the pipe. The writer trusts nothing else of
// it: a shorter or longer message, or a decoder that ends well without sending one, is no copy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>

#include "confinement.hpp"
#include "metadata.hpp"

namespace picratio {

// Which process this is once the run has split, or could not.
struct DecoderSplit {
    enum class Side {
        alone,    // one process (no confinement here, or the fork refused)
        decoder,  // the child: its copy goes to `channel`
        writer,   // the parent: the copy comes from `channel`, sent by `decoder`
    };
    Side side = Side::alone;
    int channel = -1;
    pid_t decoder = -1;
};

// Splits the run, confining both sides, where this kernel confines anything; otherwise, or if
// the fork is refused (the process limit), the run stays one process, in the one-process box
// where there is confinement. The writer's side has closed `input`.
DecoderSplit split_run(const OutputGrant &grant, std::FILE *input);

// The decoder's side: sends the copy; false if the writer took it not whole.
bool send_copy(int channel, const unsigned char *bytes, std::size_t size);

// What the writer got from the decoder, once the decoder has ended.
struct DecoderOutcome {
    enum class Ending {
        copy,           // ended with status 0, having sent a whole copy: `bytes`, `size`
        no_copy,        // ended with status 0, without a whole copy
        no_memory,      // the writer had no memory for the copy
        status,         // ended with status `value`, having said why
        signal,         // ended by signal `value`
    };
    Ending ending = Ending::no_copy;
    int value = 0;
    std::unique_ptr<unsigned char, FreeBytes> bytes;
    std::size_t size = 0;
};

// The writer's side: takes the decoder's message and waits for its end.
DecoderOutcome receive_copy(const DecoderSplit &split);

}  // namespace picratio
