// The portable agent (./dev portable) in a root tree that holds glibc and nothing else of this
// machine's libraries: it links only the glibc family, asks for no glibc symbol newer than 2.34,
// runs its local commands there with stand-in package tools, and checks in over TLS trusting the
// CA bundle it finds at the Fedora path of the tree, with SSL_CERT_FILE unset.
// NORVANE_PORTABLE_AGENT names the binary; without it the tests are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "common/process.h"
#include "common/text.h"
#include "support/sandbox.h"
#include "support/tls_server.h"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kAgentID = "6f1c2a3b-0000-4000-8000-00000000000a";

std::string PortableAgent() {
  const char* p = std::getenv("NORVANE_PORTABLE_AGENT");
  return p != nullptr ? p : "";
}

// The libraries `ldd` lists for the binary: name and path (the path empty for the vDSO).
std::vector<std::pair<std::string, std::string>> Libraries(const std::string& binary) {
  auto r = common::RunProcess({"ldd", binary});
  std::vector<std::pair<std::string, std::string>> libs;
  // Group 1 is the name and group 2 the path after the arrow. A line such as `libc.so.6 =>
  // /lib/libc.so.6 (0x7f00)` fills both; the loader's line, `/lib64/ld-linux-x86-64.so.2
  // (0x7f00)`, has no arrow, so its path stays empty and its name is cut from group 1.
  static const std::regex kLine(R"(^\s*(\S+)(?:\s+=>\s+(\S+))?\s+\(0x[0-9a-f]+\)\s*$)");
  for (std::string_view view : common::SplitLines(r.output)) {
    const std::string line(view);
    std::smatch m;
    if (std::regex_match(line, m, kLine)) libs.emplace_back(fs::path(m[1].str()).filename(), m[2].str());
  }
  return libs;
}

bool IsGlibcFamily(const std::string& name) {
  static const std::set<std::string> kGlibc = {"linux-vdso.so.1", "libc.so.6",           "libm.so.6",
                                               "libpthread.so.0", "libdl.so.2",          "librt.so.1",
                                               "libresolv.so.2",  "ld-linux-x86-64.so.2"};
  return kGlibc.contains(name);
}

void Copy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A root tree with glibc's loader and libraries, a static busybox for the shell, stand-ins for
// dnf and rpm, the agent's folders and a CA bundle at the Fedora path.
class PortableRoot : public ::testing::Test {
 protected:
  // The skips come before any copying. A skip or a failed ASSERT in here also keeps the test body
  // from running on a half-built tree.
  void SetUp() override {
    binary_ = PortableAgent();
    if (binary_.empty()) GTEST_SKIP() << "NORVANE_PORTABLE_AGENT is not set (./dev portable sets it)";
    if (std::string why = SandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is missing";
    ASSERT_TRUE(MakeCertificates(certs_)) << "openssl is missing";
    const std::string& t = tree_.path();
    std::string libdir;
    // Each library keeps its absolute path below the tree, so the loader finds it there after
    // chroot. Entries without a path are passed over, which is why the loader is copied by hand
    // further down.
    for (const auto& [name, path] : Libraries(binary_)) {
      if (path.empty()) continue;
      Copy(path, t + path);
      if (name == "libc.so.6") libdir = fs::path(path).parent_path();
    }
    ASSERT_FALSE(libdir.empty()) << "ldd lists no libc";
    Copy("/lib64/ld-linux-x86-64.so.2", t + "/lib64/ld-linux-x86-64.so.2");
    // libc loads name service modules at run time, so ldd need not list them. They go beside libc,
    // and those this machine does not have as files are passed over.
    for (const char* nss : {"libnss_files.so.2", "libnss_dns.so.2", "libresolv.so.2"}) {
      if (fs::exists(libdir + "/" + nss)) Copy(libdir + "/" + nss, t + libdir + "/" + nss);
    }
    Copy(binary_, t + "/usr/bin/norvane-agent");
    fs::permissions(t + "/usr/bin/norvane-agent",
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    Copy("/bin/busybox", t + "/bin/busybox");
    for (const char* applet : {"sh", "cat"}) fs::create_symlink("busybox", t + "/bin/" + applet);
    tree_.Write("srv/check-update.stdout", Fixture("dnf/02-check-update.stdout"));
    // Exit code 100 is how `dnf check-update` says that updates exist. Any call without that word
    // fails with 1.
    tree_.Write(
        "usr/bin/dnf",
        "#!/bin/sh\ncase \"$*\" in *check-update*) cat /srv/check-update.stdout; exit 100;; esac\nexit 1\n",
        0755);
    // Arguments that start with `-` or `%` are passed over as options or formats. Every other one
    // is reported as installed at 1.0, so `-q demo-tool` prints `demo-tool 1.0`.
    tree_.Write("usr/bin/rpm",
                "#!/bin/sh\nfor a; do case \"$a\" in -*|%*) ;; *) echo \"$a 1.0\";; esac; done\n", 0755);
    tree_.Write("etc/pki/tls/certs/ca-bundle.crt", ReadFileOrDie(certs_.File("ca.pem")));
    // A bind needs an existing target, so an empty file stands where the machine's /dev/null is
    // bound below. The same goes for the folders made next, apart from tmp.
    tree_.Write("dev/null", "");
    for (const char* d : {"etc/tallyhaven", "var/lib/tallyhaven", "proc", "tmp"})
      fs::create_directories(t + "/" + d);

    // The sandbox starts chroot, not the agent: Agent() puts the tree's root and the agent's path
    // inside it in front of the options.
    box_.options.binary = "/usr/sbin/chroot";
    box_.options.binds = {{box_.etc(), t + "/etc/tallyhaven"},
                          {box_.var(), t + "/var/lib/tallyhaven"},
                          {"/dev/null", t + "/dev/null"},
                          {"/proc", t + "/proc"}};
    box_.options.env["PATH"] = "/usr/bin:/bin";
    // Blanked so that CA, proxy and library settings of the caller do not decide the outcome in
    // place of the tree's own files.
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                          "https_proxy", "NO_PROXY", "no_proxy", "LD_LIBRARY_PATH"}) {
      box_.options.env[v] = "";
    }
    box_.options.timeout = 60s;
  }

  // The agent in the tree with these options.
  std::vector<std::string> Agent(std::vector<std::string> args) const {
    args.insert(args.begin(), {tree_.path(), "/usr/bin/norvane-agent"});
    return args;
  }
  // Writes the config of an agent that already has its ID and tokens, so no registration request
  // is needed. The last test counts on that when it expects zero registrations.
  void Register(const std::string& server) {
    box_.WriteConfig(
        R"({"server_url": ")" + server + R"(", "agent_id": ")" + kAgentID +
        R"(", "token": "tls-access", "refresh_token": "tls-refresh", "check_in_interval": 300})");
  }

  std::string binary_;
  TempDir tree_;
  TempDir certs_;
  // Declared last, so it is destroyed first, while the folders its binds point to still exist.
  Sandbox box_;
};

TEST_F(PortableRoot, LinksOnlyGlibcOfVersion234OrOlder) {
  const auto libs = Libraries(binary_);
  ASSERT_FALSE(libs.empty());
  for (const auto& [name, path] : libs) EXPECT_TRUE(IsGlibcFamily(name)) << name << " (" << path << ")";

  auto symbols = common::RunProcess({"objdump", "-T", binary_});
  ASSERT_TRUE(symbols.status) << symbols.status.error().message();
  // Only numbered versions match, so GLIBC_PRIVATE is passed over. GLIBC_2.2.5 gives minor 2. The
  // minors are compared as numbers, since as text "4" would rank above "34".
  static const std::regex kVersion(R"(GLIBC_(\d+)\.(\d+)(?:\.(\d+))?)");
  int newest_minor = 0;
  for (std::sregex_iterator it(symbols.output.begin(), symbols.output.end(), kVersion), end; it != end;
       ++it) {
    ASSERT_EQ((*it)[1].str(), "2") << it->str();
    newest_minor = std::max(newest_minor, std::stoi((*it)[2].str()));
  }
  // Without this check, output that matches nothing would leave the value at 0 and pass the limit
  // below.
  EXPECT_GT(newest_minor, 0) << "no versioned glibc symbol found";
  EXPECT_LE(newest_minor, 34) << "the binary needs glibc 2." << newest_minor;
}

TEST_F(PortableRoot, RunsTheLocalCommandsInTheTree) {
  SandboxResult version = box_.Run(Agent({"-version"}));
  ASSERT_EQ(version.exit_code, 0) << Describe(version);
  EXPECT_THAT(version.out, HasSubstr("Norvane Agent v"));

  SCOPED_TRACE("a local scan with the stand-in dnf and rpm");
  SandboxResult scan = box_.Run(Agent({"-scan"}));
  ASSERT_EQ(scan.exit_code, 0) << Describe(scan);
  EXPECT_THAT(scan.out, HasSubstr("demo-tool"));
  EXPECT_THAT(scan.out, HasSubstr("openssl-demo-libs"));

  SCOPED_TRACE("the status of a registered agent, after that scan");
  Register("https://127.0.0.1:9");
  SandboxResult status = box_.Run(Agent({"-status"}));
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_THAT(status.out, HasSubstr(kAgentID));
}

TEST_F(PortableRoot, ChecksInOverTlsTrustingTheBundleAtTheFedoraPath) {
  TlsServer server(certs_.File("server.pem"), certs_.File("server.key"));
  Register(server.URL());
  SandboxedProcess agent = box_.Start(Agent({}));
  EXPECT_TRUE(agent.WaitForStderr("Check-in successful", 60s)) << agent.Stderr();
  // The agent runs on until it is stopped, so it is killed and waited for before the count is
  // read. It may have checked in more than once by then.
  agent.Kill();
  agent.Wait();
  EXPECT_GE(server.check_ins(), 1);

  SCOPED_TRACE("with no bundle at any known path, registration fails naming them");
  fs::remove(tree_.File("etc/pki/tls/certs/ca-bundle.crt"));
  // The server is still running, and the zero registrations at the end show that the agent gave up
  // before one reached it.
  SandboxResult reg = box_.Run(Agent({"-register", "-server", server.URL(), "-token", "short"}));
  EXPECT_EQ(reg.exit_code, 1) << Describe(reg);
  EXPECT_THAT(reg.err, HasSubstr("no system CA bundle found for the certificate checks (looked for "
                                 "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt"));
  EXPECT_EQ(server.registrations(), 0);
}

}  // namespace
}  // namespace norvane::testing
