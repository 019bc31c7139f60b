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

  // `name` printing the given text for each first argument ("" for none) and failing with the
  // program's usual complaint for any other.
  void ByFirstArgument(const std::string& name, const std::map<std::string, std::string>& outputs) {
    std::string script = "case \"$1\" in\n";
    int n = 0;
    for (const auto& [arg, text] : outputs) {
      std::string data = tools.dir() + "/" + name + "-" + std::to_string(n++);
      std::ofstream(data, std::ios::binary) << text;
      script += "  '" + arg + "') exec /bin/cat '" + data + "';;\n";
    }
    script += "  *) echo \"" + name + ": $1: No such file or directory\" >&2; exit 1;;\nesac\n";
    tools.AddScript(name, script);
  }
  // `cat` printing the given text for each path.
  void Cat(const std::map<std::string, std::string>& files) { ByFirstArgument("cat", files); }
  // `hostname` and `hostname -I` as captured on the development VM.
  void Hostname() {
    ByFirstArgument("hostname",
                    {{"", Fixture("host/hostname.vm.txt")}, {"-I", Fixture("host/hostname-I.vm.txt")}});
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
