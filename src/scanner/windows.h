// The Windows Update and winget families. On this platform neither exists: both scanners are
// empty, never available, and give no updates. They keep the scan command's five families
// uniform. Stateless; safe to share.
#pragma once

#include <vector>

#include "common/error.h"
#include "model/update_item.h"
#include "scanner/scanner.h"

namespace norvane::scanner {

class WindowsUpdateScanner : public Scanner {
 public:
  bool IsAvailable() override { return false; }
  Result<std::vector<model::UpdateReportItem>> Scan() override;
};

class WingetScanner : public Scanner {
 public:
  bool IsAvailable() override { return false; }
  Result<std::vector<model::UpdateReportItem>> Scan() override;
};

}  // namespace norvane::scanner
