#include "common/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

namespace norvane::common {
namespace {

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ReleaseFreedMemory, GivesBackWhatAScanFreed) {
  // Many small blocks, as a scan's thousands of records are, with one kept above them: freed,
  // they stay with the allocator, which trims only the top of its heap by itself.
  std::unique_ptr<char[]> kept;
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(100000);
    for (int i = 0; i < 100000; i++) {
      blocks.emplace_back(new char[200]);
      asm volatile("" : : "r"(blocks.back().get()) : "memory");  // the allocation stays
    }
    kept.reset(new char[200]);
    asm volatile("" : : "r"(kept.get()) : "memory");
  }
  if (::mallinfo2().fordblks == 0)
    GTEST_SKIP() << "this allocator does not report its free memory (a sanitizer)";
  const size_t before = ResidentBytes();
  EXPECT_TRUE(ReleaseFreedMemory());
  const size_t after = ResidentBytes();
  EXPECT_LT(after + (size_t{8} << 20), before) << "resident before " << before << ", after " << after;
}

TEST(ReleaseFreedMemory, NothingToDoAfterLightWork) {
  if (::mallinfo2().fordblks == 0)
    GTEST_SKIP() << "this allocator does not report its free memory (a sanitizer)";
  EXPECT_FALSE(ReleaseFreedMemory(size_t{1} << 40));
}

}  // namespace
}  // namespace norvane::common
