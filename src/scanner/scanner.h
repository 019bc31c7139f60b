// The shape every update scanner has. Scanners keep no state of their own between calls and
// know nothing of the server or the loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "model/update_item.h"

namespace norvane::scanner {

class Scanner {
 public:
  virtual ~Scanner() = default;
  // Whether the family's tool or engine is present on this host.
  virtual bool IsAvailable() = 0;
  // The updates found, in the order the tool listed them; an empty list when there are none.
  virtual Result<std::vector<model::UpdateReportItem>> Scan() = 0;

  // The items and what the scan has to say besides them: lines for the scan log (an index that
  // could not be refreshed, a package system that needs repair). This default has no notes.
  struct Output {
    std::vector<model::UpdateReportItem> items;
    std::vector<std::string> notes;
  };
  virtual Result<Output> ScanWithNotes() {
    auto items = Scan();
    if (!items) return Fail(items.error());
    return Output{std::move(*items), {}};
  }

  // Where the scanner's warning lines go instead of standard output (the local console's
  // exports keep standard output for data). Set before scanning; the scan calls it on its own
  // thread. A scanner that prints no warnings ignores it.
  virtual void SetWarningSink(const std::function<void(std::string_view)>& /*sink*/) {}
};

}  // namespace norvane::scanner
