// The two clean ways a run of the command may end, whatever input it was given: status 0 with
// a JPEG of the size the rule gives, or status 1 with no output file.
#pragma once

#include <filesystem>
#include <string>

// What is wrong with a run that read `input` and was to write `output` at `ratio_text`, or ""
// when it ended cleanly. `status` is the exit status (or run_command's return value).
std::string unclean_end(int status, const std::string &input, const std::filesystem::path &output,
                        const char *ratio_text);
