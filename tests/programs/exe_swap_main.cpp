// A program that moves its executable link away from its own file without executing anything, so
// that its file can be written while it runs, writes the file's last 16 bytes and moves the link
// back: `exe_swap ACT ID OTHER MS`, where ACT says who does it (`swap` the program itself, `child`
// a child that shares its memory map, `sibling` such a process made the program's sibling,
// `sibling3` such a sibling made with clone3 that hides the call's flags from the program's return),
// ID only tells the runs apart, OTHER is the executable the link names meanwhile and MS how long the
// program runs on afterwards. Needs a user namespace of its own. The work is done by its shared
// library (exe_swap_lib.cpp), whose code still runs once this file is no longer mapped. Exits 0
// when every step succeeded.

#include <cstdlib>
#include <cstring>

#include "tests/programs/exe_swap.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        return 2;
    }
    const int by = std::strcmp(argv[1], "child") == 0      ? kByChild
                   : std::strcmp(argv[1], "sibling") == 0  ? kBySibling
                   : std::strcmp(argv[1], "sibling3") == 0 ? kByClone3Sibling
                                                           : kBySelf;
    ombrelTestSwapExecutableAndWrite(argv[3], std::strtol(argv[4], nullptr, 10), by);
}
