// The host executable: the daemon lives in the library; this only hands over the command line.
#include <cstdio>
#include <cstring>

#include "daemon/main_loop.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("ovd 0.1 (protocol 17.2)\n");
    return 0;
  }
  return ovd::main(argc, argv);
}
