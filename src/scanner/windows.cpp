#include "scanner/windows.h"

namespace norvane::scanner {

// Never called by the scan command (the families are never available); an empty list keeps a
// direct call harmless.
Result<std::vector<model::UpdateReportItem>> WindowsUpdateScanner::Scan() {
  return std::vector<model::UpdateReportItem>{};
}

Result<std::vector<model::UpdateReportItem>> WingetScanner::Scan() {
  return std::vector<model::UpdateReportItem>{};
}

}  // namespace norvane::scanner
