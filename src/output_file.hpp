// Putting the finished copy at the output path so that, whatever instant the run is stopped
// at, the path holds the old file or the whole copy.
//
// A regular output is replaced by rename: the copy is written to an unnamed file in the
// output's folder (or, where the file system has none, to a hidden `.NAME.picratio-XXXXXX`
// beside it), flushed to disk when it replaces an existing file, and only then given the
// output's name. The replaced file's mode, owner and group go to the copy; a symbolic link
// stays a link and the file it points to is replaced. Where a rename could not keep what the
// file was (more than one hard link, extended attributes or an ACL, an owner or group the run
// can't give, a folder the run can't create files in), the copy is written over the old bytes
// in place, after room for it is reserved. Devices, pipes and other non-regular outputs are
// written straight.
#pragma once

#include <cstddef>
#include <cstdio>

namespace picratio {

// The copy to write: its exact size, and a function that writes all of it to an open file
// (false if a write failed). It may be asked to write more than once, to different files.
struct OutputContent {
    std::size_t size = 0;
    bool (*write_to)(std::FILE *file, const void *context) = nullptr;
    const void *context = nullptr;
};

enum class OutputStatus {
    written,     // the path holds the whole copy
    not_opened,  // neither a new file beside it nor the file itself could be opened for writing
    not_written, // a write, the flush or the rename failed; an existing file is as it was
                 // (except in place on a device or pipe), and no new file is left behind
};

struct OutputResult {
    OutputStatus status = OutputStatus::written;
    int error = 0;  // the errno for not_written
};

OutputResult write_output_file(const char *path, const OutputContent &content);

}  // namespace picratio
