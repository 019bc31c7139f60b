/*
 * Builds empty test packages, serves them from one unsigned file: repository per suite and runs
 * the real apt and dpkg tools on them inside a private folder. AptRepo only collects packages
 * until Build, which makes the .debs, the indexes, a hand-written status file and an apt.conf,
 * then runs apt-get update. DpkgRoot comes second: its apt.conf includes the repository's and its
 * installs take the .debs that Build left on disk, so Build has to succeed first. Failures of the
 * tools travel back as Result or Status values.
 */
#include "support/apt_repo.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

namespace norvane::testing {
namespace fs = std::filesystem;

namespace {

// Package file names carry no epoch, so "1:1.2.3-1" becomes "1.2.3-1". The cut is at the first
// colon; a version without one comes back unchanged.
std::string WithoutEpoch(const std::string& version) {
  size_t colon = version.find(':');
  return colon == std::string::npos ? version : version.substr(colon + 1);
}

// The same text serves as DEBIAN/control of a .deb and as the base of a status entry. Each further
// control line must be a whole "Field: value" without its newline. The text ends with a newline
// but no blank line; Build adds that between status entries.
std::string ControlText(const DebPackage& p) {
  std::string c = fmt::format(
      "Package: {}\nVersion: {}\nArchitecture: {}\nMaintainer: Demo Maintainer <demo@example.invalid>\n"
      "Section: misc\nPriority: optional\nInstalled-Size: 1\n",
      p.name, p.version, p.arch);
  for (const auto& line : p.control) c += line + "\n";
  c += fmt::format("Description: {} test package (no payload)\n Empty package for the agent's apt tests.\n",
                   p.name);
  return c;
}

// Runs a tool; its failure becomes an error carrying what it printed.
Result<std::string> Run(const std::vector<std::string>& argv, common::ProcessOptions options) {
  common::ProcessResult r = common::RunProcess(argv, options);
  if (!r.status) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return Fail(fmt::format("{}: {}\n{}", cmd, r.status.error().message(), r.output));
  }
  return r.output;
}

// "demo-updates" -> "Demo-Updates", the label apt prints in its dry runs.
std::string LabelOf(const std::string& suite) {
  std::string label = suite;
  bool start = true;
  for (char& c : label) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A dash marks the next character as the start of a word, and any other character clears the
    // mark. Only a to z change, so "a-1b" gives "A-1b".
    start = c == '-';
  }
  return label;
}

}  // namespace

AptRepo::AptRepo() = default;
AptRepo::~AptRepo() = default;

std::string AptRepo::MissingTools() {
  std::string missing;
  for (const char* tool : {"dpkg-deb", "apt-ftparchive", "apt", "apt-get"}) {
    // Missing tools are joined by a comma, as in "apt not found, apt-get not found".
    if (!common::LookPath(tool)) missing += fmt::format("{}{} not found", missing.empty() ? "" : ", ", tool);
  }
  return missing;
}

void AptRepo::AddAvailable(const std::string& suite, const DebPackage& pkg) {
  available_.push_back({suite, pkg});
}

void AptRepo::AddInstalled(const DebPackage& pkg) { installed_.push_back(pkg); }

// libdemo1 1.1 is offered by both suites with equal contents, so one .deb serves both. demo-kept
// 2.0 needs demo-newdep, which is not installed, so a plain apt-get upgrade holds it back.
// demo-conflict cannot go in while demo-tool stays.
void AptRepo::AddDemoSet() {
  AddInstalled({"demo-tool", "1.0"});
  AddInstalled({"libdemo1", "1.0", "amd64", {"Multi-Arch: same"}});
  AddInstalled({"demo-sec", "1:1.2.3-1", "amd64"});
  AddInstalled({"demo-kept", "1.0"});

  AddAvailable("demo-security", {"libdemo1", "1.1", "amd64", {"Multi-Arch: same"}});
  AddAvailable("demo-security", {"demo-sec", "1:1.2.3-1+deb12u1", "amd64"});

  const std::string u = "demo-updates";
  AddAvailable(u, {"demo-tool", "2.0"});
  AddAvailable(u, {"libdemo1", "1.1", "amd64", {"Multi-Arch: same"}});
  AddAvailable(
      u, {"demo-app",
          "1.0",
          "all",
          {"Depends: demo-dep-a, demo-dep-b (>= 1.0)", "Recommends: demo-extra", "Suggests: demo-doc"}});
  AddAvailable(u, {"demo-dep-a", "1.0"});
  AddAvailable(u, {"demo-dep-b", "1.0"});
  AddAvailable(u, {"demo-doc", "1.0"});
  AddAvailable(u, {"demo-extra", "1.0"});
  AddAvailable(u, {"demo-kept", "2.0", "all", {"Depends: demo-newdep"}});
  AddAvailable(u, {"demo-newdep", "1.0"});
  AddAvailable(u, {"demo-conflict", "1.0", "all", {"Conflicts: demo-tool"}});
}

// Only computes the path, so the file exists just for packages that were offered and built; those
// given to AddInstalled alone get no .deb.
std::string AptRepo::DebFile(const DebPackage& pkg) const {
  return dir_.File(fmt::format("debs/{}_{}_{}.deb", pkg.name, WithoutEpoch(pkg.version), pkg.arch));
}

Result<std::string> AptRepo::BuildDeb(const DebPackage& pkg) {
  const std::string base = fmt::format("{}_{}_{}", pkg.name, WithoutEpoch(pkg.version), pkg.arch);
  const std::string deb = DebFile(pkg);
  // A .deb that exists is reused, which makes a second Build cheap. Packages that agree in name,
  // architecture and version without epoch share one file, and the first one built decides its
  // contents.
  if (fs::exists(deb)) return deb;
  dir_.Write("tree/" + base + "/DEBIAN/control", ControlText(pkg));
  std::string conffiles;
  for (const auto& [path, content] : pkg.files) {
    // The path is appended directly to the tree's folder name, so it must start with a slash.
    dir_.Write("tree/" + base + path, content);
    if (path.starts_with("/etc/")) conffiles += path + "\n";
  }
  if (!conffiles.empty()) dir_.Write("tree/" + base + "/DEBIAN/conffiles", conffiles);
  // dpkg-deb refuses maintainer scripts that are not executable, hence the mode.
  for (const auto& [name, content] : pkg.scripts)
    dir_.Write("tree/" + base + "/DEBIAN/" + name, content, 0755);
  fs::create_directories(dir_.File("debs"));
  // --root-owner-group records root as the owner of the packed files whoever runs the test.
  auto built = Run({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", dir_.File("tree/" + base), deb},
                   common::ProcessOptions{.capture = common::Capture::Combined});
  if (!built) return Fail(built.error());
  return deb;
}

// Stops at the first failure. A repeated call reuses the .debs but makes the repositories, the
// status file and the configuration anew from all packages added so far.
Status AptRepo::Build() {
  // Fixed dates make the packages and indexes the same at every run.
  common::ProcessOptions quiet{.capture = common::Capture::Stdout};
  quiet.env["SOURCE_DATE_EPOCH"] = "1700000000";

  // The map also sorts, so sources.list follows the suite names and not the order of the
  // AddAvailable calls.
  std::map<std::string, std::vector<std::string>> suites;  // suite -> .deb files
  for (const auto& offer : available_) {
    auto deb = BuildDeb(offer.pkg);
    if (!deb) return Fail(deb.error());
    suites[offer.suite].push_back(*deb);
  }

  std::string sources;
  for (const auto& [suite, debs] : suites) {
    const std::string repo = dir_.File("repo/" + suite);
    // Starting from an empty folder keeps files of an earlier Build out of the new index.
    fs::remove_all(repo);
    fs::create_directories(repo + "/pool/main");
    for (const auto& deb : debs) {
      // A package offered twice in one suite is copied twice to the same name; without
      // overwrite_existing the second copy would throw.
      fs::copy_file(deb, repo + "/pool/main/" + fs::path(deb).filename().string(),
                    fs::copy_options::overwrite_existing);
    }
    // apt-ftparchive names the files as the path it is given: it runs in the repository's root
    // (env -C) so the index holds pool/main/..., which apt fetches below the file: URI.
    const common::ProcessOptions& in_repo = quiet;
    auto packages = Run({"env", "-C", repo, "apt-ftparchive", "packages", "pool/main"}, in_repo);
    if (!packages) return Fail(packages.error());
    // Packages must be in place before the release command runs, because that command lists the
    // sizes and checksums of the index files below dists/<suite>. Packages of architecture "all"
    // are listed in this amd64 index too.
    dir_.Write("repo/" + suite + "/dists/" + suite + "/main/binary-amd64/Packages", *packages);
    auto release =
        Run({"env", "-C", repo, "apt-ftparchive", "-o", "APT::FTPArchive::Release::Origin=Demo", "-o",
             "APT::FTPArchive::Release::Label=" + LabelOf(suite), "-o",
             "APT::FTPArchive::Release::Suite=" + suite, "-o", "APT::FTPArchive::Release::Codename=" + suite,
             "-o", "APT::FTPArchive::Release::Architectures=amd64", "-o",
             "APT::FTPArchive::Release::Components=main", "release", "dists/" + suite},
            in_repo);
    if (!release) return Fail(release.error());
    dir_.Write("repo/" + suite + "/dists/" + suite + "/Release", *release);
    // Nothing signs the Release file, and apt would reject the repository without trusted=yes.
    sources += fmt::format("deb [trusted=yes] file:{} {} main\n", repo, suite);
  }

  std::string status;
  for (const auto& p : installed_) {
    std::string control = ControlText(p);
    // "Status" goes right after "Package", as dpkg writes it.
    size_t after_package = control.find('\n') + 1;
    control.insert(after_package, "Status: install ok installed\n");
    // The extra newline leaves the blank line that separates entries in a dpkg status file.
    status += control + "\n";
  }

  const std::string& r = dir_.path();
  dir_.Write("etc/sources.list", sources);
  dir_.Write("etc/apt.conf", "");
  dir_.Write("etc/preferences", "");
  dir_.Write("dpkg/status", status);
  for (const char* d :
       {"etc/apt.conf.d", "etc/sources.list.d", "etc/preferences.d", "etc/trusted.gpg.d", "dpkg/updates",
        "dpkg/info", "state/lists/partial", "cache/archives/partial", "log"}) {
    fs::create_directories(dir_.File(d));
  }
  // Every folder and file apt reads or writes is below the root; the machine's apt.conf.d,
  // sources and preferences are replaced by empty ones of our own.
  dir_.Write("apt.conf", fmt::format(R"(Dir::State "{0}/state/";
Dir::State::lists "{0}/state/lists/";
Dir::State::status "{0}/dpkg/status";
Dir::State::extended_states "{0}/state/extended_states";
Dir::Cache "{0}/cache/";
Dir::Cache::archives "{0}/cache/archives/";
Dir::Etc "{0}/etc/";
Dir::Etc::main "{0}/etc/apt.conf";
Dir::Etc::parts "{0}/etc/apt.conf.d/";
Dir::Etc::sourcelist "{0}/etc/sources.list";
Dir::Etc::sourceparts "{0}/etc/sources.list.d/";
Dir::Etc::preferences "{0}/etc/preferences";
Dir::Etc::preferencesparts "{0}/etc/preferences.d/";
Dir::Etc::trusted "{0}/etc/trusted.gpg";
Dir::Etc::trustedparts "{0}/etc/trusted.gpg.d/";
Dir::Log "{0}/log/";
Acquire::Languages "none";
APT::Sandbox::User "root";
)",
                                     r));

  // This comes last because it reads the apt.conf, sources and status written above. Until it has
  // run, apt's private lists know none of the offered packages.
  auto updated = Run({"apt-get", "update"}, ToolOptions(common::Capture::Combined));
  if (!updated) return Fail(updated.error());
  return Ok();
}

// Stops at the first file it cannot copy, before apt.conf is written, so check Problem() before
// using the root.
DpkgRoot::DpkgRoot(const AptRepo& repo) {
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log",
                        "bin", "lib64", "lib/x86_64-linux-gnu", "tmp"}) {
    fs::create_directories(dir_.File(d));
  }
  // An empty status file means that dpkg starts with no package installed in this root.
  dir_.Write("var/lib/dpkg/status", "");
  // What a maintainer script needs inside the root: /bin/sh, sleep and the C library.
  const std::pair<const char*, const char*> kCopies[] = {
      {"/bin/dash", "bin/sh"},
      {"/bin/sleep", "bin/sleep"},
      {"/lib64/ld-linux-x86-64.so.2", "lib64/ld-linux-x86-64.so.2"},
      {"/lib/x86_64-linux-gnu/libc.so.6", "lib/x86_64-linux-gnu/libc.so.6"},
  };
  for (const auto& [from, to] : kCopies) {
    std::error_code ec;
    // The error_code form turns a missing source file into a text in problem_ instead of an
    // exception.
    fs::copy_file(from, dir_.File(to), fs::copy_options::overwrite_existing, ec);
    if (ec) {
      problem_ = fmt::format("cannot copy {} into a private root: {}", from, ec.message());
      return;
    }
    fs::permissions(dir_.File(to), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  }
  // The include comes first so that the status path after it replaces the repository's. It names a
  // path, so the repository's apt.conf must still exist whenever apt reads this file. The
  // DPkg::Options make the dpkg that apt starts work in this root; doubled braces are fmt's escape
  // for single ones.
  dir_.Write("apt.conf", fmt::format("#include \"{0}\";\nDir::State::status \"{1}/var/lib/dpkg/status\";\n"
                                     "DPkg::Options {{ \"--root={1}\"; \"--log={1}/var/log/dpkg.log\"; }};\n"
                                     "APT::Machine-ID \"00000000000000000000000000000001\";\n",
                                     repo.ConfigFile(), dir_.path()));
}

common::ProcessOptions DpkgRoot::ToolOptions(common::Capture capture) const {
  common::ProcessOptions o = common::PackageToolOptions(capture);
  o.env["APT_CONFIG"] = ConfigFile();
  return o;
}

Status DpkgRoot::Dpkg(const std::vector<std::string>& args) const {
  // dpkg does not read APT_CONFIG, so the root and the log have to be given as arguments on each
  // call.
  std::vector<std::string> argv = {"dpkg", "--root=" + dir_.path(), "--log=" + dir_.File("var/log/dpkg.log")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = Run(argv, ToolOptions());
  if (!ran) return Fail(ran.error());
  return Ok();
}

// dpkg fetches no dependencies: those of the package must already be in the root, or it stays
// unconfigured and the call fails.
Status DpkgRoot::Install(const AptRepo& repo, const DebPackage& pkg) const {
  return Dpkg({"-i", repo.DebFile(pkg)});
}

Status DpkgRoot::UnpackOnly(const AptRepo& repo, const DebPackage& pkg) const {
  return Dpkg({"--unpack", repo.DebFile(pkg)});
}

Status DpkgRoot::Hold(const std::string& name) const {
  auto ran =
      Run({"sh", "-c", "echo \"$1 hold\" | dpkg --root=\"$2\" --set-selections", "sh", name, dir_.path()},
          ToolOptions());
  if (!ran) return Fail(ran.error());
  return Ok();
}

// A failed query, as for a name dpkg does not know, gives an empty text. After UnpackOnly of
// version 2.0 the answer is "2.0 iU ", and a held installed package shows "hi".
std::string DpkgRoot::State(const std::string& name) const {
  common::ProcessResult r = common::RunProcess(
      {"dpkg-query", "--root=" + dir_.path(), "-W", "-f=${Version} ${db:Status-Abbrev}", name},
      common::PackageToolOptions());
  return r.status ? r.output : "";
}

// This redirects the apt tools only; a dpkg started directly with these options still needs its
// own --root.
common::ProcessOptions AptRepo::ToolOptions(common::Capture capture) const {
  common::ProcessOptions o = common::PackageToolOptions(capture);
  o.env["APT_CONFIG"] = ConfigFile();
  return o;
}

}  // namespace norvane::testing
