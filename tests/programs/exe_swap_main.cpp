// A program that moves its executable link away from its own file without executing anything, so
// that its file can be written while it runs, writes the file's last 16 bytes and moves the link
// back: `exe_swap ACT ID OTHER MS`, where ACT and ID only tell the runs apart, OTHER is the
// executable the link names meanwhile and MS how long the program runs on afterwards. Needs a user
// namespace of its own. The work is done by its shared library (exe_swap_lib.cpp), whose code
// still runs once this file is no longer mapped. Exits 0 when every step succeeded.

#include <cstdlib>

extern "C" [[noreturn]] void ombrelTestSwapExecutableAndWrite(const char* other, long ms);

int main(int argc, char** argv) {
    if (argc < 5) {
        return 2;
    }
    ombrelTestSwapExecutableAndWrite(argv[3], std::strtol(argv[4], nullptr, 10));
}
