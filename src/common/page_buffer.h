// A growable byte buffer in anonymous memory of its own (not the heap's), for a large body that
// is read once from start to end: the part already read can be given back to the system page by
// page while the rest is still in use. Growing never copies the bytes (the mapping is moved).
#pragma once

#include <cstddef>
#include <string_view>

namespace norvane::common {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Room for `total` bytes in all; only address space until the bytes are written. False when
  // the system has no room.
  bool Reserve(size_t total);
  // Adds bytes at the end, growing as needed; false (and nothing added) when the system has no room.
  bool Append(const char* data, size_t n);

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Gives back the whole pages below `offset`: their memory stops counting and their bytes read
  // as zero from then on; the bytes from the first page not wholly below `offset` stay as they
  // are. Offsets at or below what was released already change nothing.
  void Release(size_t offset);
  // Frees everything; the buffer is empty again.
  void Clear();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // mapped bytes, a whole number of pages
  size_t released_ = 0;  // bytes from the start given back, a whole number of pages
};

}  // namespace norvane::common
