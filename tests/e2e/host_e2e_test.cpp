// The real binary runs the host's programs in the C locale, whatever locale it was started in,
// so df prints the figures its reader understands ("1.7G", not the German "1,7G").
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
  const std::string seen = tools.dir() + "/df.locale";
  tools.AddScript(
      "df", "echo \"LC_ALL=${LC_ALL-unset} LANGUAGE=${LANGUAGE-unset} LANG=${LANG-unset}\" >'" + seen +
                "'\nprintf 'Mounted on Size Used Avail Use%% Type Filesystem\\n/ 1.7G 1.0G 700M 59%% ext4 "
                "/dev/sda1\\n'\n");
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
  EXPECT_EQ(req->json["metadata"]["disk_total"], std::to_string(static_cast<uint64_t>(1.7 * (1ull << 30))))
      << req->body;
}

}  // namespace
}  // namespace norvane::testing
