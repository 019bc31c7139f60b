// The portable agent's stand-ins for _dl_find_object and arc4random do their own work on a glibc
// older than 2.35 and 2.36; here that work is held to glibc's own functions. The unwinder reads the
// object's unwind table (dlfo_eh_frame) from the answer: a wrong one breaks every exception.
#include "glibc_fallback.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <stdexcept>

namespace norvane::portable {
namespace {

int data_in_program = 0;

[[gnu::noinline]] int CodeInProgram(int n) { return n + data_in_program; }

TEST(GlibcFallback, FindsTheObjectOfAnAddressAsGlibcDoes) {
  struct Case {
    const char* why;
    void* address;
  };
  std::runtime_error error("x");
  const Case cases[] = {
      {"code of this program", reinterpret_cast<void*>(&CodeInProgram)},
      {"data of this program", &data_in_program},
      {"code of libc", dlsym(RTLD_DEFAULT, "getpid")},
      {"code of the C++ runtime", *reinterpret_cast<void**>(&error)},  // its vtable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_NE(c.address, nullptr);
    dl_find_object want{}, got{};
    ASSERT_EQ(_dl_find_object(c.address, &want), 0);
    ASSERT_EQ(FindObjectByProgramHeaders(c.address, &got), 0);
    EXPECT_EQ(got.dlfo_eh_frame, want.dlfo_eh_frame);
    EXPECT_EQ(got.dlfo_map_start, want.dlfo_map_start);
    EXPECT_LE(got.dlfo_map_start, c.address);
    EXPECT_GT(got.dlfo_map_end, c.address);
  }
  dl_find_object none{};
  EXPECT_EQ(FindObjectByProgramHeaders(reinterpret_cast<void*>(uintptr_t{16}), &none), -1)
      << "an address of no loaded object";
}

TEST(GlibcFallback, RandomWordsAreNotRepeated) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; i++) seen.insert(RandomWordFromGetrandom());
  EXPECT_GT(seen.size(), 60u) << "64 draws of 32 bits hardly ever collide";
}

}  // namespace
}  // namespace norvane::portable
