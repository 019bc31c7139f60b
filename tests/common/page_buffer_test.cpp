#include "common/page_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace norvane::common {
namespace {

TEST(PageBuffer, GrowsKeepingItsBytesAndGivesBackOnlyWholePagesBelowTheOffset) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Pieces of odd sizes, so that growing moves the mapping with bytes in it.
  std::string want;
  PageBuffer b;
  for (int i = 0; want.size() < 40 * page; i++) {
    const std::string piece(static_cast<size_t>(1 + i * 37 % 5000), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(b.Append(piece.data(), piece.size()));
    want += piece;
  }
  ASSERT_EQ(b.view(), want);

  b.Release(3 * page + 10);  // pages 0-2 go; page 3 holds bytes still to be read
  EXPECT_EQ(b.view().substr(0, 3 * page), std::string(3 * page, '\0'));
  EXPECT_EQ(b.view().substr(3 * page), std::string_view(want).substr(3 * page));
  b.Release(page);  // behind what went already: nothing changes
  EXPECT_EQ(b.view().substr(3 * page), std::string_view(want).substr(3 * page));

  // Growing after a release keeps the rest.
  const std::string more(100 * page, 'z');
  ASSERT_TRUE(b.Append(more.data(), more.size()));
  EXPECT_EQ(b.size(), want.size() + more.size());
  EXPECT_EQ(b.view().substr(3 * page, want.size() - 3 * page), std::string_view(want).substr(3 * page));
  EXPECT_EQ(b.view().substr(want.size()), more);

  PageBuffer moved = std::move(b);
  EXPECT_EQ(moved.view().substr(want.size()), more);
  moved.Release(moved.size() + page);  // past the end: everything up to the last whole page
  EXPECT_EQ(moved.size(), want.size() + more.size());
  moved.Clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace norvane::common
