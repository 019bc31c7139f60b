/*
 * Keeps bytes in a private anonymous mapping that Append fills and enlarges at the end while
 * Release hands back whole pages at the front. Released bytes still count in size_, so offsets
 * stay valid, but growth may move the mapping and leave earlier views dangling. Moving empties the
 * source, so one object owns each mapping.
 */
#include "common/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace norvane::common {
namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundUpToPages(size_t n) {
  const size_t page = PageSize();
  // With 4096-byte pages, 5000 becomes 9095 / 4096 = 2 pages, or 8192.
  return (n + page - 1) / page * page;
}

}  // namespace

PageBuffer::~PageBuffer() { Clear(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      released_(std::exchange(other.released_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

void PageBuffer::Clear() {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = released_ = 0;
}

bool PageBuffer::Reserve(size_t total) {
  if (total <= capacity_) return true;
  const size_t bytes = RoundUpToPages(total);
  void* p = data_ == nullptr
                ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
  // A failed mremap leaves the old mapping in place, so the fields still describe it.
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = bytes;
  return true;
}

bool PageBuffer::Append(const char* data, size_t n) {
  if (n == 0) return true;
  // Catches a sum that wraps around size_t.
  if (size_ + n < size_) return false;
  // Doubling keeps remaps rare: a full 65536-byte buffer given 10 more bytes grows to 131072.
  if (size_ + n > capacity_ && !Reserve(std::max({size_ + n, capacity_ * 2, size_t{64} << 10}))) return false;
  std::memcpy(data_ + size_, data, n);
  size_ += n;
  return true;
}

void PageBuffer::Release(size_t offset) {
  // Rounds down: offset 10000 with size 9000 and 4096-byte pages gives 8192.
  const size_t upto = std::min(offset, size_) / PageSize() * PageSize();
  if (upto <= released_) return;
  // On a private anonymous mapping the pages are dropped at once and read as zero afterwards.
  madvise(data_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

}  // namespace norvane::common
