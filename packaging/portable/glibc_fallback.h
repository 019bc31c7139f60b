// The work of glibc_compat.cpp's stand-ins where the host's glibc lacks the function, apart from
// them so that tests hold it to glibc's own functions without replacing those.
#pragma once

#include <dlfcn.h>

#include <cstdint>

namespace norvane::portable {

// What _dl_find_object gives (map start and end, the PT_GNU_EH_FRAME address; no link map),
// found through dl_iterate_phdr: 0, or -1 when no loaded object holds `address`.
int FindObjectByProgramHeaders(void* address, dl_find_object* result);

// A uniformly random 32-bit word from getrandom(2), as arc4random gives.
uint32_t RandomWordFromGetrandom();

}  // namespace norvane::portable
