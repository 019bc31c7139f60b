#include "host/system_info.h"

#include <dirent.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "host/host_util.h"

namespace norvane::host {
namespace {

using common::Fields;
using common::HasPrefix;
using common::SplitLines;
using common::TrimSpace;

// The most read from a text file of the system (os-release, cpuinfo, a reboot file's package
// list): far beyond any real one.
constexpr size_t kTextFileLimit = 16u << 20;

// The whole output of a program that exited with status 0, or nothing.
std::optional<std::string> outputOf(const std::vector<std::string>& argv) {
  common::ProcessResult r = runCommand(argv);
  if (!r.status) return std::nullopt;
  return std::move(r.output);
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The value of a KEY=value line with every leading and trailing double quote removed.
std::string unquote(std::string_view value) {
  size_t b = value.find_first_not_of('"');
  if (b == std::string_view::npos) return "";
  size_t e = value.find_last_not_of('"');
  return std::string(value.substr(b, e - b + 1));
}

bool isWordChar(unsigned char c) {
  // Bytes of non-ASCII characters count as word characters, as letters of other scripts do.
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// ---- Parsers

std::optional<std::string> addressFromHostnameI(std::string_view output) {
  std::vector<std::string_view> words = Fields(output);
  if (words.empty()) return std::nullopt;
  return std::string(words[0]);
}

std::optional<std::string> addressFromRoute(std::string_view output) {
  for (std::string_view line : SplitLines(output)) {
    if (line.find("src") == std::string_view::npos) continue;
    std::vector<std::string_view> words = Fields(line);
    for (size_t i = 0; i + 1 < words.size(); i++) {
      if (words[i] == "src") return std::string(words[i + 1]);
    }
  }
  return std::nullopt;
}

std::string capitalizeWords(std::string_view text) {
  std::string out(text);
  bool in_word = false;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!in_word && u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    in_word = isWordChar(u);
  }
  return out;
}

std::string distroFromOSRelease(std::string_view contents) {
  std::vector<std::string_view> lines = SplitLines(contents);
  std::string pretty, version, id;
  for (std::string_view line : lines) {
    if (HasPrefix(line, "PRETTY_NAME=")) pretty = unquote(line.substr(12));
    if (HasPrefix(line, "VERSION_ID=")) version = unquote(line.substr(11));
  }
  if (!pretty.empty()) return pretty;
  for (std::string_view line : lines) {
    if (HasPrefix(line, "ID=")) id = unquote(line.substr(3));
  }
  if (id.empty()) return "";
  std::string name = capitalizeWords(id);
  return version.empty() ? name : name + " " + version;
}

host::CPUInfo parseCPUInfo(std::string_view cpuinfo) {
  host::CPUInfo cpu;
  int processors = 0;
  for (std::string_view line : SplitLines(cpuinfo)) {
    if (HasPrefix(line, "model name")) {
      constexpr std::string_view kLead = "model name\t: ";
      cpu.ModelName = std::string(HasPrefix(line, kLead) ? line.substr(kLead.size()) : line);
    }
    if (HasPrefix(line, "processor") && processors < std::numeric_limits<int>::max()) processors++;
  }
  cpu.Cores = processors;
  cpu.Threads = processors;
  return cpu;
}

host::MemoryInfo parseMemInfo(std::string_view meminfo) {
  host::MemoryInfo mem;
  for (std::string_view line : SplitLines(meminfo)) {
    std::vector<std::string_view> w = Fields(line);
    if (w.size() < 2) continue;
    uint64_t* field = w[0] == "MemTotal:" ? &mem.Total : w[0] == "MemAvailable:" ? &mem.Available : nullptr;
    if (field == nullptr) continue;
    auto kib = parseUint(w[1]);
    // A count whose byte figure would not fit in 64 bits is treated like one that does not parse.
    if (!kib || *kib > std::numeric_limits<uint64_t>::max() / 1024) continue;
    *field = *kib * 1024;
  }
  // More available than total is nonsense input; counting nothing as used beats wrapping around.
  mem.Used = mem.Available <= mem.Total ? mem.Total - mem.Available : 0;
  if (mem.Total != 0) mem.UsedPercent = static_cast<double>(mem.Used) / static_cast<double>(mem.Total) * 100;
  return mem;
}

std::string formatUptime(double seconds) {
  // procps converts with (int), which x86 turns into INT_MIN for anything out of range (and NaN);
  // the plain conversion is undefined in C++, so that result is spelled out.
  auto as_int = [](double v) {
    return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v) : std::numeric_limits<int>::min();
  };
  struct Unit {
    int seconds;
    const char* one;
    const char* many;
  };
  constexpr Unit kUnits[] = {{315360000, "decade", "decades"},
                             {31536000, "year", "years"},
                             {604800, "week", "weeks"},
                             {86400, "day", "days"},
                             {3600, "hour", "hours"}};
  std::string out = "up ";
  bool first = true;
  double rest = seconds;
  for (const Unit& u : kUnits) {
    if (!(rest > u.seconds)) continue;
    int n = as_int(rest) / u.seconds;
    rest -= static_cast<double>(n) * u.seconds;
    out += fmt::format("{}{} {}", first ? "" : ", ", n, n > 1 ? u.many : u.one);
    first = false;
  }
  int minutes = 0;
  if (rest > 60) {
    minutes = as_int(rest) / 60;
    rest -= static_cast<double>(minutes) * 60;
  }
  if (minutes != 0 || rest < 60) {
    out += fmt::format("{}{} {}", first ? "" : ", ", minutes, minutes != 1 ? "minutes" : "minute");
  }
  return out;
}

std::optional<double> parseProcUptime(std::string_view contents) {
  // Two numbers as sscanf's "%lf %lf" reads them (the C locale's strtod).
  std::string text(contents);
  const char* p = text.c_str();
  char* end = nullptr;
  double up = std::strtod(p, &end);
  if (end == p) return std::nullopt;
  const char* second = end;
  (void)std::strtod(second, &end);
  if (end == second) return std::nullopt;
  return up;
}

int countProcessLines(std::string_view psOutput) {
  size_t n = static_cast<size_t>(std::count(psOutput.begin(), psOutput.end(), '\n'));
  return static_cast<int>(std::min<size_t>(n, std::numeric_limits<int>::max()));
}

std::string rebootReasonFromPackages(std::string_view pkgs) {
  std::string_view text = TrimSpace(pkgs);
  if (text.empty()) return "System updates require reboot";
  std::string reason = "Packages: ";
  if (text.size() > 200) {
    reason += text.substr(0, 200);
    reason += "...";
  } else {
    reason += text;
  }
  return reason;
}

// ---- Steps

std::vector<std::string> hostAddresses(const struct ifaddrs* interfaces) {
  std::vector<std::string> out;
  for (const struct ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_UP) == 0) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (family == AF_INET6) {
      const auto* a = reinterpret_cast<const struct sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&a->sin6_addr)) continue;
    }
    const socklen_t length = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    char text[NI_MAXHOST];
    if (::getnameinfo(i->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    out.emplace_back(text);
  }
  return out;
}

std::vector<std::string> getHostAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owned(list, ::freeifaddrs);
  return hostAddresses(list);
}

Result<std::string> getIPAddress() {
  if (std::vector<std::string> addresses = getHostAddresses(); !addresses.empty()) return addresses[0];
  // No address of its own on an interface that is up: the route the kernel would take says.
  if (auto out = outputOf({"ip", "route", "get", "8.8.8.8"})) {
    if (auto ip = addressFromRoute(*out)) return *ip;
  }
  return std::string("127.0.0.1");
}

std::string getHostname() {
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return trimmed(name);
}

std::string getLinuxDistroInfo(const HostPaths& paths) {
  if (auto out = common::ReadFile(paths.OSRelease, kTextFileLimit)) {
    std::string name = distroFromOSRelease(*out);
    if (!name.empty()) return name;
  }
  if (auto out = outputOf({"lsb_release", "-d", "-s"})) return trimmed(*out);
  return "Linux";
}

std::string getMacOSInfo() {
  if (common::LookPath("sw_vers")) {
    if (auto out = outputOf({"sw_vers", "-productVersion"})) return "macOS " + trimmed(*out);
  }
  return "macOS";
}

Result<host::CPUInfo> getCPUInfo(const HostPaths& paths) {
  if (auto out = common::ReadFile(paths.CPUInfo, kTextFileLimit)) return parseCPUInfo(*out);
  return host::CPUInfo{};
}

// Kernel files are read in the process: they are made by the kernel on the spot and never wait on
// a device, and this saves a child process per figure at every check-in.
Result<host::MemoryInfo> getMemoryInfo(const HostPaths& paths) {
  if (auto text = common::ReadFile(paths.MemInfo)) return parseMemInfo(*text);
  return host::MemoryInfo{};
}

int countProcesses(const std::string& proc) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc.c_str()), ::closedir);
  if (!dir) return 0;
  int n = 0;
  while (const struct dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        n < std::numeric_limits<int>::max()) {
      n++;
    }
  }
  return n;
}

Result<int> getProcessCount(const HostPaths& paths) {
  const int processes = countProcesses(paths.Proc);
  if (processes == 0) return 0;
  // The figure the process listing gave, which the server's records hold: its lines, that is
  // every process, the listing program itself and the heading.
  return processes <= std::numeric_limits<int>::max() - 2 ? processes + 2 : processes;
}

Result<std::string> getUptime(const HostPaths& paths) {
  if (auto text = common::ReadFile(paths.Uptime)) {
    if (auto seconds = parseProcUptime(*text)) return trimmed(formatUptime(*seconds));
  }
  return std::string("Unknown");
}

RebootState checkLinuxRebootRequired(const HostPaths& paths) {
  // A regular file, symbolic links followed (what `test -f` asks).
  struct stat st {};
  if (::stat(paths.RebootRequired.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto pkgs = common::ReadFile(paths.RebootRequiredPkgs, kTextFileLimit);
    return {true, rebootReasonFromPackages(pkgs ? *pkgs : "")};
  }
  common::ProcessResult r = runCommand({"needs-restarting", "-r"});
  // Only a normal exit with status 1 means "reboot needed"; a signal leaves exit_code at -1.
  if (r.exit_code == 1) return {true, "Kernel or system libraries updated"};
  return {};
}

RebootState checkRebootRequired(const HostPaths& paths) {
  if (BuildOSType() == "linux") return checkLinuxRebootRequired(paths);
  return {};
}

Result<SystemInfo> GetSystemInfo(const std::string& agentVersion, const HostPaths& paths,
                                 const common::Clock& clock) {
  ProgramBudget budget(paths.ProgramLimit);
  SystemInfo info;
  info.AgentVersion = agentVersion;
  info.OSType = std::string(BuildOSType());
  info.OSArchitecture = std::string(BuildArchitecture());

  info.Hostname = getHostname();
  if (auto ip = getIPAddress()) info.IPAddress = *ip;

  if (info.OSType == "linux") {
    info.OSVersion = getLinuxDistroInfo(paths);
  } else if (info.OSType == "windows") {
    info.OSVersion = "Windows";
  } else if (info.OSType == "darwin") {
    info.OSVersion = getMacOSInfo();
  }

  if (auto cpu = getCPUInfo(paths)) info.CPUInfo = *cpu;
  if (auto mem = getMemoryInfo(paths)) info.MemoryInfo = *mem;
  if (auto disks = getDiskInfo(paths)) info.DiskInfo = std::move(*disks);
  if (auto count = getProcessCount(paths)) info.RunningProcesses = *count;
  if (auto up = getUptime(paths)) info.Uptime = std::move(*up);

  RebootState reboot = checkRebootRequired(paths);
  info.RebootRequired = reboot.Required;
  info.RebootReason = std::move(reboot.Reason);

  info.Metadata["collected_at"] = common::FormatRFC3339(clock());
  return info;
}

}  // namespace norvane::host
