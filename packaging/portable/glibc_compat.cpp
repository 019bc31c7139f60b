// Linked into the portable agent only. The static C++ runtime and unwinder of the build machine
// (GCC 12 on glibc 2.36) call two glibc functions younger than 2.34: the unwinder looks up the
// object of a code address with _dl_find_object (glibc 2.35), and std::random_device takes
// arc4random (glibc 2.36). Defined here, they bind those calls inside the binary, which then asks
// for nothing of glibc beyond 2.34: each uses the host's own function when its glibc has it, and
// otherwise does the same work with what glibc 2.34 offers (glibc_fallback.cpp).
#include <dlfcn.h>

#include <cstdint>

#include "glibc_fallback.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name glibc and the unwinder use
extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  using Real = int (*)(void*, dl_find_object*);
  static const Real real = reinterpret_cast<Real>(dlvsym(RTLD_NEXT, "_dl_find_object", "GLIBC_2.35"));
  if (real != nullptr) return real(address, result);
  return norvane::portable::FindObjectByProgramHeaders(address, result);
}

extern "C" uint32_t arc4random() noexcept {
  using Real = uint32_t (*)();
  static const Real real = reinterpret_cast<Real>(dlvsym(RTLD_NEXT, "arc4random", "GLIBC_2.36"));
  if (real != nullptr) return real();
  return norvane::portable::RandomWordFromGetrandom();
}
