#include "decoder_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "output_file.hpp"

namespace picratio {
namespace {

// Reads up to `size` bytes, stopping only at the end of the pipe or an error; how many.
std::size_t read_all(int fd, void *bytes, std::size_t size)
{
    auto *at = static_cast<unsigned char *>(bytes);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t read_now = read(fd, at + got, size - got);
        if (read_now < 0 && errno == EINTR)
            continue;
        if (read_now <= 0)
            break;
        got += static_cast<std::size_t>(read_now);
    }
    return got;
}

// What came over the channel.
enum class Message {
    none,       // nothing: the decoder failed, and said why
    whole,      // the size and as many bytes, then the end
    cut,        // the end came before the last byte announced: the decoder was ended midway
    malformed,  // a size no copy has, or more bytes than announced
    no_memory,  // no memory for the announced size
};

Message read_message(int channel, DecoderOutcome &outcome)
{
    std::uint64_t size = 0;
    const std::size_t got = read_all(channel, &size, sizeof size);
    if (got == 0)
        return Message::none;
    if (got < sizeof size)
        return Message::cut;
    // At most what one allocation can hold.
    if (size == 0 || size > PTRDIFF_MAX)
        return Message::malformed;
    outcome.bytes.reset(static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(size))));
    if (!outcome.bytes)
        return Message::no_memory;
    outcome.size = static_cast<std::size_t>(size);
    if (read_all(channel, outcome.bytes.get(), outcome.size) < outcome.size)
        return Message::cut;
    unsigned char beyond;
    return read_all(channel, &beyond, 1) == 0 ? Message::whole : Message::malformed;
}

}  // namespace

DecoderSplit split_run(const OutputGrant &grant, std::FILE *input)
{
    DecoderSplit split;
    if (!confinement_available())
        return split;
    confine_writer(grant);
    // A caller that ignores SIGCHLD would have the kernel reap the decoder unasked, and its
    // ending (a status, a signal) would be lost to the wait below.
    signal(SIGCHLD, SIG_DFL);
    int ends[2] = {-1, -1};
    const pid_t writer = getpid();
    const pid_t decoder = pipe2(ends, O_CLOEXEC) == 0 ? fork() : -1;
    if (decoder < 0) {
        // The fork refused (the process limit), or no pipe: one process, in the box of both
        // sides.
        for (const int end : ends)
            if (end >= 0)
                close(end);
        confine_run();
        return split;
    }
    if (decoder == 0) {
        close(ends[0]);
        // Ends with the writer, whenever it ends: asked, then checked, since the writer may
        // have ended before.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != writer)
            _exit(1);
        confine_decoder(input, ends[1]);
        split.side = DecoderSplit::Side::decoder;
        split.channel = ends[1];
        return split;
    }
    close(ends[1]);
    // Nothing was read from it here: closing it moves no shared offset.
    std::fclose(input);
    split.side = DecoderSplit::Side::writer;
    split.channel = ends[0];
    split.decoder = decoder;
    return split;
}

bool send_copy(int channel, const unsigned char *bytes, std::size_t size)
{
    const std::uint64_t announced = size;
    return write_all(channel, &announced, sizeof announced) == 0 && write_all(channel, bytes, size) == 0;
}

DecoderOutcome receive_copy(const DecoderSplit &split)
{
    DecoderOutcome outcome;
    const Message message = read_message(split.channel, outcome);
    // A decoder that sends what no decoder sends, or whose copy can't be taken, may still be
    // writing: it is ended here.
    if (message == Message::malformed || message == Message::no_memory)
        kill(split.decoder, SIGKILL);
    close(split.channel);
    int status = 0;
    while (waitpid(split.decoder, &status, 0) < 0 && errno == EINTR) {
    }
    if (message == Message::malformed) {
        outcome.ending = DecoderOutcome::Ending::no_copy;
    } else if (message == Message::no_memory) {
        outcome.ending = DecoderOutcome::Ending::no_memory;
    } else if (WIFSIGNALED(status)) {
        outcome.ending = DecoderOutcome::Ending::signal;
        outcome.value = WTERMSIG(status);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome.ending = DecoderOutcome::Ending::status;
        outcome.value = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } else {
        outcome.ending = message == Message::whole ? DecoderOutcome::Ending::copy : DecoderOutcome::Ending::no_copy;
    }
    if (outcome.ending != DecoderOutcome::Ending::copy) {
        outcome.bytes.reset();
        outcome.size = 0;
    }
    return outcome;
}

}  // namespace picratio
