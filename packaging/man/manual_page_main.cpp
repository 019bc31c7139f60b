// Writes the manual page norvane-agent(8) to the file named by the second argument; the first is
// the date that heads the page. Run by the build (packaging/install.cmake).
#include <cstdio>
#include <string>

#include "agent/manual_page.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATE OUTPUT\n", argv[0]);
    return 2;
  }
  const std::string page = norvane::agent::ManualPage(argv[1]);
  std::FILE* f = std::fopen(argv[2], "w");
  if (f == nullptr || std::fwrite(page.data(), 1, page.size(), f) != page.size() || std::fclose(f) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
