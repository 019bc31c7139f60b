// The readers of every record the agent and the server exchange (the server's answers, and the
// requests the tests' fake server reads): any bytes decode or give an error without throwing,
// and a decoded record written and read again writes the same JSON (the writer and the reader
// agree on every key). The streamed reader of the check-in answer agrees with the whole-document one.
#include "client/wire.h"
#include "common/json.h"
#include "fuzz_util.h"

using norvane::fuzz::Require;
namespace client = norvane::client;

namespace {
template <class T>
void RoundTrip(std::string_view body) {
  auto first = client::Decode<T>(body);
  if (!first) return;
  const std::string once = norvane::common::DumpJson(client::ToJson(*first));
  auto second = client::Decode<T>(once);
  Require(second.has_value(), "what the writer wrote reads back");
  Require(norvane::common::DumpJson(client::ToJson(*second)) == once, "written again, the same JSON");
}

// The check-in answer read streamed gives what FromJson gives on the whole document: the same
// record, or the same error.
void StreamedAsWhole(std::string_view body) {
  auto streamed = client::DecodeCommandsResponse(body);
  std::string whole;
  if (auto j = client::ParseFirstJsonValue(body); !j) {
    whole = "error: " + j.error().message();
  } else if (client::CommandsResponse out{}; auto st = client::FromJson(*j, out)) {
    whole = norvane::common::DumpJson(client::ToJson(out));
  } else {
    whole = "error: " + st.error().message();
  }
  Require((streamed ? norvane::common::DumpJson(client::ToJson(*streamed))
                    : "error: " + streamed.error().message()) == whole,
          "the streamed check-in answer reads as the whole document");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = norvane::fuzz::AsText(data, size);
  RoundTrip<client::CommandsResponse>(body);
  StreamedAsWhole(body);
  RoundTrip<client::RegisterResponse>(body);
  RoundTrip<client::TokenRenewalResponse>(body);
  RoundTrip<client::RegisterRequest>(body);
  RoundTrip<client::TokenRenewalRequest>(body);
  RoundTrip<client::SystemMetrics>(body);
  RoundTrip<client::UpdateReport>(body);
  RoundTrip<client::UpdateReportItem>(body);
  RoundTrip<client::InstallResult>(body);
  RoundTrip<client::DependencyReport>(body);
  RoundTrip<client::SystemInfoReport>(body);
  RoundTrip<client::LogReport>(body);
  return 0;
}
