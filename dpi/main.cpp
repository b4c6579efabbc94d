/*
 * Passes the arguments to runDpiProgram and exits with its status.
 */
#include "dpi/entry/dpi_program.h"

int main(int argc, char** argv) { return runDpiProgram(argc, argv); }
