#include <cstdio>
#include <cstring>

#include "agent/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("Norvane Agent v%s\nSelf-hosted update management platform\n", norvane::agent::kAgentVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "not built yet\n");
  return 1;
}
