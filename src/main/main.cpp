// The program `qorin`. Every module is linked in, so there is nothing to look
// up at run time: the program only hands its command line to the entry
// point, whose result is the process's exit status.
#include "qorin/qorin.h"

int main(int argc, char** argv) { return qorin::main(argc, argv); }
