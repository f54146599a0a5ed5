// Putting the finished copy at the output path, so that whatever instant the run is stopped
// at, the path holds the old file or the whole copy, and status 0 means the copy is on the
// disk. How each kind of output is written is told once, in the manual page's FILES section
// (man/picratio.1).
//
// Two steps. find_output, before the input is decoded, only looks: it opens, as O_PATH (the
// folder read-only, to flush it), what writing will need, and keeps it. write_output, once the
// copy is encoded, gathers the facts once (OutputFacts), picks one way from them
// (choose_output_way, which touches nothing), then writes the copy that way with write(2),
// flushes it and publishes it; nothing falls back to another way once a byte is written.
//
// Once the run is confined after find_output, writing uses only these:
// - folder(): the folder where the copy is made and renamed in; the writing step needs to
//   write, make and remove regular files and truncate beneath it (Landlock's WRITE_FILE,
//   MAKE_REG, REMOVE_FILE, TRUNCATE);
// - file(): the file written through or in place (WRITE_FILE and TRUNCATE on it), opened
//   again through /proc/self/fd when it is written through (a FIFO in a sticky folder by its
//   name there, as the shell opens it);
// - a descriptor the run already has, for /dev/stdout and /dev/fd/N.
// It opens nothing for reading: it only stats (fstat, fstatat, fstatfs, statx of the folder),
// reads links and opens O_PATH besides the writable opens above. It locks a file written in
// place (fcntl F_OFD_SETLKW), reads and sets inode flags (ioctl FS_IOC_GETFLAGS and
// FS_IOC_SETFLAGS), changes the copy's owner and mode (fchown, fchmod), lists, reads and sets
// extended attributes through descriptors it holds (flistxattr, fgetxattr, fsetxattr), and
// flushes the file and the folder (fdatasync).
#pragma once

#include <limits.h>

#include <cstddef>

namespace picratio {

// An open file descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int number) : number_(number) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept : number_(other.number_) { other.number_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return number_; }
    bool is_open() const { return number_ >= 0; }
    void reset(int number = -1);
    // Closes it now: 0, or the error closing reports (a network file system may report a
    // failed write only then).
    int close();

private:
    int number_ = -1;
};

enum class OutputStatus {
    written,      // the path holds the whole copy, flushed to the disk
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
        through,     // a device, a FIFO or the like, or a file reached through /proc, opened
                     // again through the O_PATH descriptor held (a regular file reached that
                     // way is written in place)
        descriptor,  // /dev/stdout, /dev/fd/N: the run's own open descriptor N
    };

    // The folder where the copy is made and renamed (for a symbolic link, the folder of the
    // file it leads to, or would create), open read-only so that it can be flushed, or as
    // O_PATH where it can't be read; -1 if there is none.
    int folder() const { return folder_.get(); }
    // O_PATH on the non-folder file written through or in place (a device, a FIFO, a regular
    // file with several hard links); -1 if there is none.
    int file() const { return file_.get(); }

private:
    friend OutputTarget find_output(const char *path);
    friend OutputResult write_output(const OutputTarget &target, const void *bytes, std::size_t size);

    Kind kind_ = Kind::none;
    const char *path_ = nullptr;  // the path as given, which outlives the target
    Descriptor folder_;
    Descriptor file_;
    Descriptor sticky_folder_;  // for a FIFO in a sticky folder, the folder (O_PATH)
    int descriptor_ = -1;  // for Kind::descriptor; not owned
    int error_ = 0;        // why there is nothing to write, for Kind::none
    char name_[NAME_MAX + 1] = {};  // the output's name in folder_
};

// Looks at what the output path is: called before the input's first byte is read. It creates
// and changes nothing, prints nothing, and can't fail the run.
OutputTarget find_output(const char *path);

// Writes the `size` bytes at `bytes` to the output found.
OutputResult write_output(const OutputTarget &target, const void *bytes, std::size_t size);

// Writes `size` bytes to `file` from its own offset, again after a signal; 0 or the errno (EIO
// for a write that took nothing). `done`, if given, counts what went.
int write_all(int file, const void *bytes, std::size_t size, std::size_t *done = nullptr);

// What writing a named output finds at its name and in its folder, gathered before a byte is
// written: the whole of what the way is chosen from.
struct OutputFacts {
    bool exists = false;        // something is at the output's name now
    bool regular = false;       // and it is a regular file (else a FIFO or device put there since)
    unsigned long links = 0;    // its hard links
    bool folder_fixed = false;  // the folder is append-only or immutable: no name in it can
                                // be replaced or removed
    bool unnamed_files = true;  // the folder makes unnamed files (and /proc is there to link them)
    bool copy_made = false;     // a file for the copy was made beside the output
    bool copy_has_all = false;  // and it has all the existing file has: owner, group, mode,
                                // inode flags and extended attributes
};

enum class OutputWay {
    refused,      // no file can be made there: the output can't be opened
    straight,     // a FIFO or a device: written as it is
    in_place,     // the existing file overwritten, under a lock, the room reserved first
    new_beside,   // the copy made beside and given the output's name once it is whole
    new_at_name,  // the copy made at the output's name and written there, as the shell's ">"
                  // makes a file
    by_rename,    // the copy made beside and renamed over the existing file
};

// Whether the facts leave room for a file beside the output: it is worth making, and
// asking what it can be given, only then.
bool wants_copy_beside(const OutputFacts &facts);

// The one decision of how a named output is written, from the facts alone.
OutputWay choose_output_way(const OutputFacts &facts);

}  // namespace picratio
