// The run of picratio, from its arguments to its exit status. main calls it; the fuzz target
// calls it in-process.
#pragma once

#include "confinement.hpp"

namespace picratio {

// Confines itself once the input is open, unless told not to.
int run_command(int argc, char *argv[], Confinement confinement = Confinement::on);

}  // namespace picratio
