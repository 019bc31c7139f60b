// Stand-ins for the host programs the host readers run. PATH holds only the stand-ins, so a
// program a test does not provide is missing, as on a host without it.
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "support/test_util.h"

namespace norvane::testing {

class HostStandIns {
 public:
  HostStandIns() { tools.IsolatePath(); }

  // `name` prints the captured output tests/fixtures/host/<fixture> and exits with `exit_code`.
  void FromFixture(const std::string& name, const std::string& fixture, int exit_code = 0) {
    tools.Add(name, Fixture("host/" + fixture), exit_code);
  }
  void Prints(const std::string& name, const std::string& text, int exit_code = 0) {
    tools.Add(name, text, exit_code);
  }
  // The real program of that name, run through a stand-in (and so recorded).
  void Real(const std::string& name) { tools.AddScript(name, "exec /usr/bin/" + name + " \"$@\"\n"); }

  // `cat` that prints the given text for each path and fails like cat for any other.
  void Cat(const std::map<std::string, std::string>& files) {
    std::string script = "case \"$1\" in\n";
    int n = 0;
    for (const auto& [path, text] : files) {
      std::string data = tools.dir() + "/cat-" + std::to_string(n++);
      std::ofstream(data, std::ios::binary) << text;
      script += "  '" + path + "') exec /bin/cat '" + data + "';;\n";
    }
    script += "  *) echo \"cat: $1: No such file or directory\" >&2; exit 1;;\nesac\n";
    tools.AddScript("cat", script);
  }

  // `lsblk -d -o rota,NAME DEVICE` answering with the given rotational flag per device path, and
  // failing like lsblk for any other device.
  void Lsblk(const std::map<std::string, std::string>& rotaByDevice) {
    std::string script = "case \"$4\" in\n";
    for (const auto& [device, rota] : rotaByDevice) script += "  '" + device + "') rota=" + rota + ";;\n";
    script += "  *) echo \"lsblk: $4: not a block device\" >&2; exit 32;;\nesac\n";
    script += "printf 'ROTA NAME\\n%4s %s\\n' \"$rota\" \"${4##*/}\"\n";
    tools.AddScript("lsblk", script);
  }

  StandIns tools;
};

}  // namespace norvane::testing
