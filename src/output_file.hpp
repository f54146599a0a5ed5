// Putting the finished copy at the output path, so that whatever instant the run is stopped
// at, the path holds the old file or the whole copy. How each kind of output is written is
// told once, in the manual page's FILES section (man/picratio.1).
//
// Two steps. find_output, before the input is decoded, only looks: it opens, as O_PATH, what
// writing will need, and keeps it. write_output, once the copy is encoded, checks the facts
// once, picks one way (by rename, in place, or through), writes the copy with write(2) and
// publishes it; nothing falls back to another way once a byte is written.
//
// Once the run is confined after find_output, writing uses only these:
// - folder(): the folder where the copy is made and renamed in; the writing step needs to
//   write, make and remove regular files and truncate beneath it (Landlock's WRITE_FILE,
//   MAKE_REG, REMOVE_FILE, TRUNCATE);
// - file(): the file written through or in place (WRITE_FILE and TRUNCATE on it);
// - a descriptor the run already has, for /dev/stdout and /dev/fd/N.
// It opens nothing for reading: it only stats (fstat, fstatat, fstatfs), reads links and
// opens O_PATH besides the writable opens above. It changes the copy's owner and mode (fchown,
// fchmod) and lists and reads extended attributes through descriptors it holds.
#pragma once

#include <limits.h>

#include <cstddef>

namespace picratio {

enum class OutputStatus {
    written,      // the path holds the whole copy
    not_opened,   // the output could not be opened for writing; nothing was changed
    not_written,  // a write, the flush or the rename failed; an existing file is as it was
                  // (a device or pipe may have had part of it), and no new file is left
    damaged,      // a write failed after part of an existing file was overwritten in place
};

struct OutputResult {
    OutputStatus status = OutputStatus::written;
    int error = 0;  // the errno, for every status but written
};

// What find_output found at the output path, and the descriptors it holds for writing.
class OutputTarget {
public:
    enum class Kind {
        none,        // nothing can be written there (a folder, a missing folder, a refused link)
        named,       // a regular file, or none yet, by its name in a folder
        through,     // a device, a FIFO or the like, opened again by the path to be written
                     // (a regular file reached through /proc is written in place)
        descriptor,  // /dev/stdout, /dev/fd/N: the run's own open descriptor N
    };

    OutputTarget() = default;
    ~OutputTarget();
    OutputTarget(OutputTarget &&other) noexcept;
    OutputTarget(const OutputTarget &) = delete;
    OutputTarget &operator=(const OutputTarget &) = delete;
    OutputTarget &operator=(OutputTarget &&) = delete;

    // O_PATH | O_DIRECTORY on the folder where the copy is made and renamed (for a symbolic
    // link, the folder of the file it leads to, or would create); -1 if there is none.
    int folder() const { return folder_; }
    // O_PATH on the non-folder file written through or in place (a device, a FIFO, a regular
    // file with several hard links); -1 if there is none.
    int file() const { return file_; }

private:
    friend OutputTarget find_output(const char *path);
    friend OutputResult write_output(const OutputTarget &target, const void *bytes, std::size_t size);

    Kind kind_ = Kind::none;
    const char *path_ = nullptr;  // the path as given, which outlives the target
    int folder_ = -1;
    int file_ = -1;
    int descriptor_ = -1;  // for Kind::descriptor; not owned
    int error_ = 0;        // why there is nothing to write, for Kind::none
    char name_[NAME_MAX + 1] = {};  // the output's name in folder_
};

// Looks at what the output path is: called before the input's first byte is read. It creates
// and changes nothing, prints nothing, and can't fail the run.
OutputTarget find_output(const char *path);

// Writes the `size` bytes at `bytes` to the output found.
OutputResult write_output(const OutputTarget &target, const void *bytes, std::size_t size);

}  // namespace picratio
