// The names of the target the agent was built for, in the vocabulary the server expects: the OS
// type ("linux", "darwin", "windows", ...) and the processor architecture ("amd64", "arm64",
// "386", "arm", "riscv64", "ppc64le", "s390x", ...).
#pragma once

#include <string_view>

namespace norvane::common {

std::string_view BuildOSType();
std::string_view BuildArchitecture();

}  // namespace norvane::common
