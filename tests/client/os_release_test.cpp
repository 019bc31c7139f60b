#include "client/os_release.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace norvane::client {
namespace {

using norvane::testing::Fixture;
using norvane::testing::FixturePath;
using norvane::testing::TempDir;

TEST(OsRelease, ParsesDistributionTexts) {
  struct Case {
    const char* why;
    std::string contents;
    const char* want;
  };
  const Case kCases[] = {
      {"Debian 12, real file", Fixture("os-release/debian-12"), "Debian GNU/Linux 12 (bookworm)"},
      {"Ubuntu 22.04, real file", Fixture("os-release/ubuntu-22.04"), "Ubuntu 22.04.4 LTS"},
      {"Rocky 9, real file: every value quoted", Fixture("os-release/rocky-9"),
       "Rocky Linux 9.3 (Blue Onyx)"},
      {"Alpine 3.19, real file: unquoted values", Fixture("os-release/alpine-3.19"), "Alpine Linux v3.19"},
      {"identifier and quoted version", "ID=debian\nVERSION_ID=\"12\"\n", "Debian 12"},
      {"identifier and bare version", "ID=debian\nVERSION_ID=12", "Debian 12"},
      {"identifier alone", "ID=arch\n", "Arch"},
      {"every word capitalised", "ID=opensuse-leap\nVERSION_ID=15.5\n", "Opensuse-Leap 15.5"},
      {"underscores and digits join a word", "ID=my_distro2go\n", "My_distro2go"},
      {"other letters keep their case", "ID=openSUSE\n", "OpenSUSE"},
      {"pretty name wins whatever else is there", "ID=x\nPRETTY_NAME=\"Nice Name\"\nVERSION_ID=1\n",
       "Nice Name"},
      {"a later line overwrites", "PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "Second"},
      {"an empty pretty name falls through", "PRETTY_NAME=\"\"\nID=debian\n", "Debian"},
      {"all surrounding quotes go, nothing else is trimmed", "PRETTY_NAME=\"\" Spaced \"\"\n", " Spaced "},
      {"a carriage return stays", "ID=debian\r\n", "Debian\r"},
      {"keys are exact and at the line start", "id=debian\n ID=debian\nMY_ID=x\n", "Linux"},
      {"neither pretty name nor identifier", "NAME=Something\nVERSION_ID=3\n", "Linux"},
      {"empty file", "", "Linux"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parseOSRelease(c.contents), c.want);
  }
}

TEST(OsRelease, DetectSystemFallsBackToAnEmptyVersion) {
  auto d = DetectSystem(FixturePath("os-release/rocky-9"));
  EXPECT_EQ(d.osType, "linux");
  EXPECT_EQ(d.osVersion, "Rocky Linux 9.3 (Blue Onyx)");
#if defined(__x86_64__)
  EXPECT_EQ(d.osArch, "amd64");
#endif
  TempDir dir;
  auto [osType, osVersion, osArch] = DetectSystem(dir.File("missing"));
  EXPECT_EQ(osType, "linux");
  EXPECT_EQ(osVersion, "");
  EXPECT_EQ(osArch, std::string(BuildArchitecture()));
  EXPECT_EQ(DetectSystem(dir.Write("empty", "")).osVersion, "Linux");
}

}  // namespace
}  // namespace norvane::client
