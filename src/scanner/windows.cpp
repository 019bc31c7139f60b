#include "scanner/windows.h"

namespace norvane::scanner {

// Never called by the scan command (the families are never available); an empty list keeps a
// direct call harmless.
Result<std::vector<client::UpdateReportItem>> WindowsUpdateScanner::Scan() {
  return std::vector<client::UpdateReportItem>{};
}

Result<std::vector<client::UpdateReportItem>> WingetScanner::Scan() { return std::vector<client::UpdateReportItem>{}; }

}  // namespace norvane::scanner
