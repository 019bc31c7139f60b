// The real binary runs the host's programs in the C locale, whatever locale it was started in,
// so that they print the words and figures their readers understand.
#include <cstdint>
#include <string>

#include "support/fake_server.h"
#include "support/sandbox.h"

namespace norvane::testing {
namespace {

TEST(HostE2E, HostProgramsRunInTheCLocale) {
  if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  FakeServer server;
  StandIns tools;
  const std::string seen = tools.dir() + "/needs-restarting.locale";
  tools.AddScript("needs-restarting",
                  "echo \"LC_ALL=${LC_ALL-unset} LANGUAGE=${LANGUAGE-unset} LANG=${LANG-unset}\" >'" + seen +
                      "'\nexit 0\n");
  Sandbox box;
  box.options.env["LC_ALL"] = "de_DE.UTF-8";
  box.options.env["LANGUAGE"] = "de_DE:de";
  box.options.env["LANG"] = "de_DE.UTF-8";
  // Registration describes the host at once (no random wait, unlike the loop's first cycle).
  SandboxResult r = box.Run({"-register", "-server", server.URL(), "-token", "enrolment-token"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(ReadFileOrDie(seen), "LC_ALL=C LANGUAGE=unset LANG=de_DE.UTF-8\n");
  auto req = server.WaitFor(Endpoint::Register);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->json["metadata"].contains("disk_total"))
      << "the disk figures, read in the process: " << req->body;
}

}  // namespace
}  // namespace norvane::testing
