// The host executable. The daemon's start-up is not part of this build yet: ovd only reports
// its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("ovd 0.1 (protocol 17.2)\n");
    return 0;
  }
  std::fprintf(stderr, "ovd: the daemon cannot start yet in this build; only -version works\n");
  return 2;
}
