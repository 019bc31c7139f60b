// Linked into the portable agent only. The static C++ runtime and unwinder of the build machine
// (GCC 12 on glibc 2.36) call two glibc functions younger than 2.34: the unwinder looks up the
// object of a code address with _dl_find_object (glibc 2.35), and std::random_device takes
// arc4random (glibc 2.36). Defined here, they bind those calls inside the binary, which then asks
// for nothing of glibc beyond 2.34: each uses the host's own function when its glibc has it, and
// otherwise does the same work with what glibc 2.34 offers (dl_iterate_phdr, getrandom).
#include <dlfcn.h>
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

int VisitObject(dl_phdr_info* info, size_t, void* data) {
  auto* find = static_cast<FindObject*>(data);
  uintptr_t low = UINTPTR_MAX, high = 0;
  bool contains = false;
  const void* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      const uintptr_t end = start + ph.p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (find->address >= start && find->address < end) contains = true;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<const void*>(start);
    }
  }
  if (!contains) return 0;
  *find->result = dl_find_object{};
  find->result->dlfo_map_start = reinterpret_cast<void*>(low);
  find->result->dlfo_map_end = reinterpret_cast<void*>(high);
  find->result->dlfo_eh_frame = const_cast<void*>(eh_frame);
  find->found = true;
  return 1;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name glibc and the unwinder use
extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  using Real = int (*)(void*, dl_find_object*);
  static const Real real = reinterpret_cast<Real>(dlvsym(RTLD_NEXT, "_dl_find_object", "GLIBC_2.35"));
  if (real != nullptr) return real(address, result);
  FindObject find{reinterpret_cast<uintptr_t>(address), result, false};
  dl_iterate_phdr(&VisitObject, &find);
  return find.found ? 0 : -1;
}

extern "C" uint32_t arc4random() noexcept {
  using Real = uint32_t (*)();
  static const Real real = reinterpret_cast<Real>(dlvsym(RTLD_NEXT, "arc4random", "GLIBC_2.36"));
  if (real != nullptr) return real();
  uint32_t value = 0;
  for (;;) {
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) std::abort();  // as glibc's own arc4random does
  }
}
