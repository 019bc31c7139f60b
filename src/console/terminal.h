// The console's rendering of update lists and of the agent's status for a human at a colour
// terminal, and the JSON and CSV exports of update lists for scripts. ANSI colour sequences are
// written when the Output asks for colour (the local commands ask when the stream is a terminal
// and NO_COLOR is not set: ColourWanted); without, the same words and layout in plain text.
// Everything goes to an Output: standard output by default, or a string in tests; a write error
// ends the writing to that stream and is otherwise ignored. The printed times ("Scan
// completed", "Generated") are the Output's clock in local time as YYYY-MM-DD hh:mm:ss, and the
// ages are measured against that clock. Safe to call from any thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_source.h"
#include "common/timefmt.h"
#include "model/update_item.h"

namespace norvane::console {

// Where console output goes, whether in colour, and the clock its times read.
struct Output {
  std::FILE* file = stdout;     // written to when `text` is null
  std::string* text = nullptr;  // collects the output instead, when set
  common::Clock clock = common::SystemClock();
  bool colour = true;  // ANSI colour sequences in the printed text; plain text when false

  // Appends to `text`, or writes and flushes `file`. Once the stream has an error (a closed
  // pipe, a full disk) nothing more is written to it; the error is not reported.
  void Write(std::string_view s) const;
  common::Time Now() const { return clock ? clock() : common::SystemNow(); }
};

// True when `file` is a terminal and the NO_COLOR variable is unset or empty (no-color.org).
bool ColourWanted(std::FILE* file);

namespace color {
inline constexpr std::string_view Reset = "\033[0m";
inline constexpr std::string_view Bold = "\033[1m";
inline constexpr std::string_view Red = "\033[31m";
inline constexpr std::string_view Green = "\033[32m";
inline constexpr std::string_view Yellow = "\033[33m";
inline constexpr std::string_view Blue = "\033[34m";
inline constexpr std::string_view Magenta = "\033[35m";
inline constexpr std::string_view Cyan = "\033[36m";
inline constexpr std::string_view White = "\033[37m";
}  // namespace color

// The summary after a local scan: counts per group (APT, Docker, other), then a section per
// non-empty group. With a non-empty exportFormat it only exports (see exportResults).
Status PrintScanResults(const std::vector<model::UpdateReportItem>& updates, const std::string& exportFormat,
                        const Output& out = {});

// The full listing of cached results, every field of every item. With a non-empty exportFormat it
// only exports (see exportResults).
Status PrintDetailedUpdates(const std::vector<model::UpdateReportItem>& updates,
                            const std::string& exportFormat, const Output& out = {});

// The agent's status block. A zero instant shows as "Never"; the update count is shown only with
// a last scan.
void PrintAgentStatus(const std::string& agentID, const std::string& serverURL, common::Time lastCheckIn,
                      int64_t updateCount, common::Time lastScan, const std::string& status,
                      const Output& out = {});

// "1023 B", "1.5 KB", "1024.0 KB" (the unit is chosen on the integer quotient), up to EB.
std::string formatBytes(int64_t bytes);

// The age of t at `now` in words: "%d seconds ago" under a minute (an instant in the future reads
// "0 seconds ago": a record written before the wall clock was stepped back is not negative), then
// minutes, hours, and days, each truncated toward zero.
std::string formatTimeSince(common::Time t, common::Time now);

// Ok for "json" or "csv" in any letter case; else the error
// "unsupported export format: %s (supported: json, csv)" with the format as given.
Status CheckExportFormat(const std::string& format);

// "json" or "csv" in any letter case. JSON: an indented array of update records with <, > and &
// escaped, and a line feed; an empty list is written as null. Error: CheckExportFormat's.
Status exportResults(const std::vector<model::UpdateReportItem>& updates, const std::string& format,
                     const Output& out = {});

// A header line and one line per item. Only the description (commas become ";", line feeds
// spaces) and the CVE list (joined by ";") are made free of commas; nothing is quoted, so a comma
// in another field shifts the columns, as scripts reading this export expect.
Status exportCSV(const std::vector<model::UpdateReportItem>& updates, const Output& out = {});

// The pieces the printers are made of.
std::string_view getSeverityColor(std::string_view severity);   // exact case; white when unknown
std::string_view getPackageIcon(std::string_view severity);     // on the lower-cased word
std::string getVersionColor(std::string_view version);          // cyan version, or red "unknown"
std::string truncateString(std::string_view s, size_t maxLen);  // bytes; maxLen-3 bytes and "..."

}  // namespace norvane::console
