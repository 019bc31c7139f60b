#include "console/terminal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>

#include "common/format.h"
#include "common/http.h"
#include "common/json.h"
#include "common/text.h"

namespace norvane::console {
namespace {

using model::UpdateReportItem;

// The colour sequences of one rendering: the ANSI ones, or all empty for plain text, so that
// both give the same words and layout.
struct Palette {
  std::string_view Reset, Bold, Red, Green, Yellow, Blue, Magenta, Cyan, White;
};
constexpr Palette kColours{color::Reset, color::Bold,    color::Red,  color::Green, color::Yellow,
                           color::Blue,  color::Magenta, color::Cyan, color::White};
constexpr Palette kPlain{};

std::string_view SeverityColor(const Palette& c, std::string_view severity) {
  static const std::map<std::string, std::string_view Palette::*, std::less<>> kSeverityColors = {
      {"critical", &Palette::Red},    {"high", &Palette::Red},  {"medium", &Palette::Yellow},
      {"moderate", &Palette::Yellow}, {"low", &Palette::Green}, {"info", &Palette::Blue},
  };
  auto it = kSeverityColors.find(severity);
  return it == kSeverityColors.end() ? c.White : c.*(it->second);
}

// Outside text (a package tool's, a registry's, a server's, the cache's) as the terminal shows
// it: control characters escaped, so that it can neither move the cursor, clear the screen nor
// retitle the window.
std::string Inert(std::string_view s) { return common::EscapeControl(s); }

std::string VersionColor(const Palette& c, std::string_view version) {
  if (version.empty()) return fmt::format("{}unknown{}", c.Red, c.Reset);
  return fmt::format("{}{}{}", c.Cyan, Inert(version), c.Reset);
}

// Output is gathered here and handed to the sink in pieces of about 64 KiB, so a listing of many
// thousand items costs one write per piece rather than one per line, and never the whole listing
// in memory when the sink is a stream.
class Buffer {
 public:
  explicit Buffer(const Output& out) : c(out.colour ? kColours : kPlain), out_(out) {}
  ~Buffer() { Flush(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(buf_), format, std::forward<Args>(args)...);
    if (buf_.size() >= kChunk) Flush();
  }
  void Put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kChunk) Flush();
  }
  void Flush() {
    if (!buf_.empty()) out_.Write(buf_);
    buf_.clear();
  }

  const Palette& c;  // the colours to print with

 private:
  static constexpr size_t kChunk = size_t{64} * 1024;
  const Output& out_;
  std::string buf_;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out.append(s);
  return out;
}

// Local wall-clock time as YYYY-MM-DD hh:mm:ss.
std::string LocalTimeText(common::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Join(const std::optional<std::vector<std::string>>& list, std::string_view sep) {
  std::string out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); i++) {
    if (i > 0) out.append(sep);
    out.append((*list)[i]);
  }
  return out;
}

bool HasCVEs(const UpdateReportItem& u) { return u.CVEList && !u.CVEList->empty(); }

// The default text of a metadata value as the agent prints values: texts as they are, numbers
// in their shortest form (metadata numbers are doubles), lists as [a b], objects as map[k:v]
// with keys in byte order, null as <nil>.
void AppendValueText(std::string& out, const common::OrderedJson& v) {
  if (v.is_string()) {
    out.append(v.get_ref<const std::string&>());
  } else if (v.is_boolean()) {
    out.append(common::FormatBool(v.get<bool>()));
  } else if (v.is_number()) {
    out.append(common::FormatFloat(v.get<double>()));
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValueText(out, e);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    std::map<std::string, const common::OrderedJson*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    out.append("map[");
    bool first = true;
    for (const auto& [k, e] : sorted) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(k);
      out.push_back(':');
      AppendValueText(out, *e);
    }
    out.push_back(']');
  } else {
    out.append("<nil>");
  }
}

bool IsAPT(const UpdateReportItem& u) { return u.PackageType == "apt"; }
bool IsDocker(const UpdateReportItem& u) {
  return u.PackageType == "docker_image" || u.PackageType == "docker";
}

void PrintAPTUpdate(Buffer& b, const UpdateReportItem& u) {
  b.Printf("{} {}{}{}\n", getPackageIcon(u.Severity), b.c.Bold, Inert(u.PackageName), b.c.Reset);
  b.Printf("  Version: {}→{}\n", VersionColor(b.c, u.CurrentVersion), VersionColor(b.c, u.AvailableVersion));
  b.Printf("  Severity: {}{}{}\n", SeverityColor(b.c, u.Severity), Inert(u.Severity), b.c.Reset);
  if (!u.PackageDescription.empty())
    b.Printf("  Description: {}\n", Inert(truncateString(u.PackageDescription, 60)));
  if (HasCVEs(u)) b.Printf("  CVEs: {}\n", Inert(Join(u.CVEList, ", ")));
  if (!u.RepositorySource.empty()) b.Printf("  Source: {}\n", Inert(u.RepositorySource));
  if (u.SizeBytes > 0) b.Printf("  Size: {}\n", formatBytes(u.SizeBytes));
  b.Put("\n");
}

void PrintDockerUpdate(Buffer& b, const UpdateReportItem& u) {
  b.Printf("🐳 {}{}{}\n", b.c.Bold, Inert(u.PackageName), b.c.Reset);
  if (!u.Severity.empty())
    b.Printf("  Severity: {}{}{}\n", SeverityColor(b.c, u.Severity), Inert(u.Severity), b.c.Reset);
  if (!u.CurrentVersion.empty() && !u.AvailableVersion.empty()) {
    b.Printf("  Digest: {}→{}\n", Inert(truncateString(u.CurrentVersion, 12)),
             Inert(truncateString(u.AvailableVersion, 12)));
  }
  if (!u.PackageDescription.empty())
    b.Printf("  Description: {}\n", Inert(truncateString(u.PackageDescription, 60)));
  if (HasCVEs(u)) b.Printf("  CVEs: {}\n", Inert(Join(u.CVEList, ", ")));
  b.Put("\n");
}

void PrintOtherUpdate(Buffer& b, const UpdateReportItem& u) {
  b.Printf("📦 {}{}{} ({})\n", b.c.Bold, Inert(u.PackageName), b.c.Reset, Inert(u.PackageType));
  b.Printf("  Version: {}→{}\n", VersionColor(b.c, u.CurrentVersion), VersionColor(b.c, u.AvailableVersion));
  if (!u.Severity.empty())
    b.Printf("  Severity: {}{}{}\n", SeverityColor(b.c, u.Severity), Inert(u.Severity), b.c.Reset);
  if (!u.PackageDescription.empty())
    b.Printf("  Description: {}\n", Inert(truncateString(u.PackageDescription, 60)));
  b.Put("\n");
}

template <class Pick, class Print>
void PrintSection(Buffer& b, std::string_view heading, const std::vector<UpdateReportItem>& updates,
                  Pick pick, Print print) {
  b.Printf("{}{}{}{}\n", b.c.Bold, b.c.Blue, heading, b.c.Reset);
  b.Put(Repeat("─", 50));
  b.Put("\n");
  for (const auto& u : updates) {
    if (pick(u)) print(b, u);
  }
}

}  // namespace

void Output::Write(std::string_view s) const {
  if (text != nullptr) {
    text->append(s);
  } else if (file != nullptr && !std::ferror(file)) {
    // A stream that failed once (a reader that went away: EPIPE, SIGPIPE being ignored; a full
    // disk) is written no more; the caller carries on with its work as if all had been read.
    std::fwrite(s.data(), 1, s.size(), file);
    std::fflush(file);
  }
}

bool ColourWanted(std::FILE* file) {
  // The no-color.org convention: NO_COLOR set to anything but the empty text turns colour off.
  const char* no = std::getenv("NO_COLOR");
  if (no != nullptr && *no != '\0') return false;
  return file != nullptr && ::isatty(::fileno(file)) == 1;
}

std::string_view getSeverityColor(std::string_view severity) { return SeverityColor(kColours, severity); }

std::string_view getPackageIcon(std::string_view severity) {
  const std::string s = common::ToLower(severity);
  if (s == "critical" || s == "high") return "🔴";
  if (s == "medium" || s == "moderate") return "🟡";
  if (s == "low") return "🟢";
  return "🔵";
}

std::string getVersionColor(std::string_view version) { return VersionColor(kColours, version); }

std::string truncateString(std::string_view s, size_t maxLen) {
  if (s.size() <= maxLen) return std::string(s);
  return std::string(s.substr(0, maxLen >= 3 ? maxLen - 3 : 0)) + "...";
}

std::string formatBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    exp++;
  }
  // printf's %.1f rounds an exact tie to even (1280 bytes give 1.2 KB), as the agent always has.
  char num[64];
  std::snprintf(num, sizeof num, "%.1f", static_cast<double>(bytes) / static_cast<double>(div));
  return fmt::format("{} {}B", num, "KMGTPE"[exp]);
}

std::string formatTimeSince(common::Time t, common::Time now) {
  using namespace std::chrono;
  // The age saturates instead of overflowing for instants centuries away; the zero instant
  // ("never", year 1) is as old as an age can be.
  int64_t ns;
  if (common::IsZero(t)) {
    ns = std::numeric_limits<int64_t>::max();
  } else if (__builtin_sub_overflow(duration_cast<nanoseconds>(now.time_since_epoch()).count(),
                                    duration_cast<nanoseconds>(t.time_since_epoch()).count(), &ns)) {
    ns = now > t ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  // An instant ahead of now (the wall clock was stepped back since) reads as just now, never as
  // a negative age.
  const nanoseconds d(std::max<int64_t>(ns, 0));
  if (d < minutes(1)) return fmt::format("{} seconds ago", duration_cast<seconds>(d).count());
  if (d < hours(1)) return fmt::format("{} minutes ago", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{} hours ago", duration_cast<hours>(d).count());
  return fmt::format("{} days ago", duration_cast<hours>(d).count() / 24);
}

Status PrintScanResults(const std::vector<UpdateReportItem>& updates, const std::string& exportFormat,
                        const Output& out) {
  if (!exportFormat.empty()) return exportResults(updates, exportFormat, out);

  size_t apt = 0, docker = 0, other = 0;
  for (const auto& u : updates) {
    if (IsAPT(u)) {
      apt++;
    } else if (IsDocker(u)) {
      docker++;
    } else {
      other++;
    }
  }

  Buffer b(out);
  b.Printf("{}{}🚩 Norvane Update Scan Results{}\n", b.c.Bold, b.c.Red, b.c.Reset);
  b.Printf("{}{}Scan completed: {}{}\n", b.c.Bold, b.c.Cyan, LocalTimeText(out.Now()), b.c.Reset);
  b.Put("\n");

  if (updates.empty()) {
    b.Printf("{}{}✅ No updates available - system is up to date!{}\n", b.c.Bold, b.c.Green, b.c.Reset);
    return Ok();
  }

  b.Printf("{}{}📊 Summary:{}\n", b.c.Bold, b.c.Blue, b.c.Reset);
  b.Printf("  Total updates: {}{}{}{}\n", b.c.Bold, b.c.Yellow, updates.size(), b.c.Reset);
  if (apt > 0) b.Printf("  APT packages: {}{}{}{}\n", b.c.Bold, b.c.Cyan, apt, b.c.Reset);
  if (docker > 0) b.Printf("  Docker images: {}{}{}{}\n", b.c.Bold, b.c.Cyan, docker, b.c.Reset);
  if (other > 0) b.Printf("  Other: {}{}{}{}\n", b.c.Bold, b.c.Cyan, other, b.c.Reset);
  b.Put("\n");

  if (apt > 0) PrintSection(b, "📦 APT Package Updates", updates, IsAPT, PrintAPTUpdate);
  if (docker > 0) PrintSection(b, "🐳 Docker Image Updates", updates, IsDocker, PrintDockerUpdate);
  if (other > 0) {
    PrintSection(
        b, "📋 Other Updates", updates, [](const UpdateReportItem& u) { return !IsAPT(u) && !IsDocker(u); },
        PrintOtherUpdate);
  }

  b.Put("\n");
  b.Printf("{}{}💡 Tip: Use --list-updates for detailed information or --export=json for automation{}\n",
           b.c.Bold, b.c.Yellow, b.c.Reset);
  return Ok();
}

Status PrintDetailedUpdates(const std::vector<UpdateReportItem>& updates, const std::string& exportFormat,
                            const Output& out) {
  if (!exportFormat.empty()) return exportResults(updates, exportFormat, out);

  Buffer b(out);
  b.Printf("{}{}🔍 Detailed Update Information{}\n", b.c.Bold, b.c.Magenta, b.c.Reset);
  b.Printf("{}Generated: {}{}\n\n", b.c.Cyan, LocalTimeText(out.Now()), b.c.Reset);

  if (updates.empty()) {
    b.Printf("{}{}✅ No updates available{}\n", b.c.Bold, b.c.Green, b.c.Reset);
    return Ok();
  }

  const std::string rule = Repeat("═", 60);
  std::string value;
  for (size_t i = 0; i < updates.size(); i++) {
    const UpdateReportItem& u = updates[i];
    b.Printf("{}{}Update #{}{}\n", b.c.Bold, b.c.Yellow, i + 1, b.c.Reset);
    b.Put(rule);
    b.Put("\n");
    b.Printf("{}Package:{} {}\n", b.c.Bold, b.c.Reset, Inert(u.PackageName));
    b.Printf("{}Type:{} {}\n", b.c.Bold, b.c.Reset, Inert(u.PackageType));
    b.Printf("{}Current Version:{} {}\n", b.c.Bold, b.c.Reset, Inert(u.CurrentVersion));
    b.Printf("{}Available Version:{} {}\n", b.c.Bold, b.c.Reset, Inert(u.AvailableVersion));
    if (!u.Severity.empty()) {
      b.Printf("{}Severity:{} {}{}{}\n", b.c.Bold, b.c.Reset, SeverityColor(b.c, u.Severity),
               Inert(u.Severity), b.c.Reset);
    }
    if (!u.PackageDescription.empty())
      b.Printf("{}Description:{} {}\n", b.c.Bold, b.c.Reset, Inert(u.PackageDescription));
    if (HasCVEs(u)) b.Printf("{}CVE List:{} {}\n", b.c.Bold, b.c.Reset, Inert(Join(u.CVEList, ", ")));
    if (!u.KBID.empty()) b.Printf("{}KB Article:{} {}\n", b.c.Bold, b.c.Reset, Inert(u.KBID));
    if (!u.RepositorySource.empty())
      b.Printf("{}Repository:{} {}\n", b.c.Bold, b.c.Reset, Inert(u.RepositorySource));
    if (u.SizeBytes > 0) b.Printf("{}Size:{} {}\n", b.c.Bold, b.c.Reset, formatBytes(u.SizeBytes));
    if (!u.Metadata.empty()) {
      b.Printf("{}Metadata:{}\n", b.c.Bold, b.c.Reset);
      for (const auto& [key, v] : u.Metadata) {
        value.clear();
        AppendValueText(value, v);
        b.Printf("  {}: {}\n", Inert(key), Inert(value));
      }
    }
    b.Put("\n");
  }
  return Ok();
}

void PrintAgentStatus(const std::string& agentID, const std::string& serverURL, common::Time lastCheckIn,
                      int64_t updateCount, common::Time lastScan, const std::string& status,
                      const Output& out) {
  Buffer b(out);
  const common::Time now = out.Now();
  b.Printf("{}{}🚩 Norvane Agent Status{}\n", b.c.Bold, b.c.Red, b.c.Reset);
  b.Put(Repeat("─", 40));
  b.Put("\n");
  b.Printf("{}Agent ID:{} {}\n", b.c.Bold, b.c.Reset, Inert(agentID));
  // A password in the address is never shown.
  b.Printf("{}Server:{} {}\n", b.c.Bold, b.c.Reset, Inert(common::RedactedURL(serverURL)));
  b.Printf("{}Status:{} {}{}{}\n", b.c.Bold, b.c.Reset, SeverityColor(b.c, status), Inert(status), b.c.Reset);
  if (!common::IsZero(lastCheckIn)) {
    b.Printf("{}Last Check-in:{} {}\n", b.c.Bold, b.c.Reset, formatTimeSince(lastCheckIn, now));
  } else {
    b.Printf("{}Last Check-in:{} {}Never{}\n", b.c.Bold, b.c.Reset, b.c.Yellow, b.c.Reset);
  }
  if (!common::IsZero(lastScan)) {
    b.Printf("{}Last Scan:{} {}\n", b.c.Bold, b.c.Reset, formatTimeSince(lastScan, now));
    b.Printf("{}Updates Found:{} {}{}{}\n", b.c.Bold, b.c.Reset, b.c.Yellow, updateCount, b.c.Reset);
  } else {
    b.Printf("{}Last Scan:{} {}Never{}\n", b.c.Bold, b.c.Reset, b.c.Yellow, b.c.Reset);
  }
  b.Put("\n");
}

Status CheckExportFormat(const std::string& format) {
  const std::string f = common::ToLower(format);
  if (f == "csv" || f == "json") return Ok();
  return Fail(fmt::format("unsupported export format: {} (supported: json, csv)", format));
}

Status exportResults(const std::vector<UpdateReportItem>& updates, const std::string& format,
                     const Output& out) {
  if (auto known = CheckExportFormat(format); !known) return known;
  if (common::ToLower(format) == "json") {
    if (updates.empty()) {  // a scan that found nothing
      out.Write("null\n");
      return Ok();
    }
    // The array is written item by item, each item's text indented one level more, which gives
    // the same bytes as dumping the whole array at once (texts hold no raw line feeds) without
    // building a JSON tree of every item first.
    Buffer b(out);
    b.Put("[\n");
    std::string indented;
    for (size_t i = 0; i < updates.size(); i++) {
      const std::string item = common::DumpJson(model::ToJson(updates[i]), 2, /*escape_html=*/true);
      indented.assign("  ");
      for (char c : item) {
        indented.push_back(c);
        if (c == '\n') indented.append("  ");
      }
      indented.append(i + 1 < updates.size() ? ",\n" : "\n");
      b.Put(indented);
    }
    b.Put("]\n");
    return Ok();
  }
  return exportCSV(updates, out);
}

Status exportCSV(const std::vector<UpdateReportItem>& updates, const Output& out) {
  Buffer b(out);
  b.Put("PackageType,PackageName,CurrentVersion,AvailableVersion,Severity,CVEList,Description,SizeBytes\n");
  std::string desc;
  for (const auto& u : updates) {
    desc.clear();
    for (char c : u.PackageDescription) desc.push_back(c == ',' ? ';' : c == '\n' ? ' ' : c);
    b.Printf("{},{},{},{},{},{},{},{}\n", Inert(u.PackageType), Inert(u.PackageName), Inert(u.CurrentVersion),
             Inert(u.AvailableVersion), Inert(u.Severity), Inert(Join(u.CVEList, ";")), Inert(desc),
             u.SizeBytes);
  }
  return Ok();
}

}  // namespace norvane::console
