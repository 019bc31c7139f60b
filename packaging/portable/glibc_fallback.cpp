// The work of the portable agent's stand-ins for _dl_find_object and arc4random on a glibc that
// lacks them (glibc_compat.cpp), with what glibc 2.34 offers.
#include "glibc_fallback.h"

#include <elf.h>
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct FindObject {
  uintptr_t address;
  dl_find_object* result;
  bool found;
};

// The loader gives the addresses of an object's segments as integers.
void* AsPointer(uintptr_t address) {
  return reinterpret_cast<void*>(address);  // NOLINT(performance-no-int-to-ptr): see above
}

int VisitObject(dl_phdr_info* info, size_t, void* data) {
  auto* find = static_cast<FindObject*>(data);
  uintptr_t low = UINTPTR_MAX, high = 0;
  bool contains = false;
  uintptr_t eh_frame = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      const uintptr_t end = start + ph.p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (find->address >= start && find->address < end) contains = true;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      eh_frame = start;
    }
  }
  if (!contains) return 0;
  *find->result = dl_find_object{};
  find->result->dlfo_map_start = AsPointer(low);
  find->result->dlfo_map_end = AsPointer(high);
  find->result->dlfo_eh_frame = eh_frame != 0 ? AsPointer(eh_frame) : nullptr;
  find->found = true;
  return 1;
}

}  // namespace

namespace norvane::portable {

int FindObjectByProgramHeaders(void* address, dl_find_object* result) {
  FindObject find{reinterpret_cast<uintptr_t>(address), result, false};
  dl_iterate_phdr(&VisitObject, &find);
  return find.found ? 0 : -1;
}

uint32_t RandomWordFromGetrandom() {
  uint32_t value = 0;
  for (;;) {
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) std::abort();  // as glibc's own arc4random does
  }
}

}  // namespace norvane::portable
