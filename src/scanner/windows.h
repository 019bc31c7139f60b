// The Windows Update and winget families. On this platform neither exists: both scanners are
// empty, never available, and give no updates. They keep the scan command's five families
// uniform. Stateless; safe to share.
#pragma once

#include <vector>

#include "client/wire.h"
#include "common/error.h"
#include "scanner/scanner.h"

namespace norvane::scanner {

class WindowsUpdateScanner : public Scanner {
 public:
  bool IsAvailable() override { return false; }
  Result<std::vector<client::UpdateReportItem>> Scan() override;
};

class WingetScanner : public Scanner {
 public:
  bool IsAvailable() override { return false; }
  Result<std::vector<client::UpdateReportItem>> Scan() override;
};

}  // namespace norvane::scanner
