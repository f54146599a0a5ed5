// The run of picratio, from its arguments to its exit status. main calls it; the fuzz target
// calls it in-process.
#pragma once

namespace picratio {

int run_command(int argc, char *argv[]);

}  // namespace picratio
