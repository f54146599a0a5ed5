// picratio IN.jpg OUT.jpg RATIO: writes a copy of a JPEG picture scaled by RATIO.
#include "command.hpp"

int main(int argc, char *argv[])
{
    return picratio::run_command(argc, argv);
}
