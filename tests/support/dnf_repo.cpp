/*
 * Gathers packages, repositories and advisories in memory, then turns them into real RPM files,
 * indexed repositories, a private rpm database and wrapper scripts. The Add methods only append to
 * vectors and run no program, so they have to come before Build, which reads those vectors. Build
 * goes through the repositories in order of first mention and then through the installed packages,
 * and both get their RPMs from BuildRpm. Each external command but the last runs with HOME set to
 * the private folder, whose .rpmmacros leads rpm to the private database. The first failing
 * command ends the build, and its command line and output become the error text.
 */
#include "support/dnf_repo.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "common/process.h"

namespace norvane::testing {
namespace fs = std::filesystem;

namespace {

// Shared by the installed 1.0 and the newer offer in AddDemoSet: dnf sees an update only when both
// names are identical.
const char* kLongName = "demo-extremely-long-package-name-for-column-wrap-tests";

// Inside single quotes the shell gives no character a special meaning, so only the quote itself
// needs work: it closes the string, adds an escaped quote and opens it again. For example, it's
// becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives rpm's usual file name without the suffix, e.g. demo-tool-1.0-1.noarch. The epoch is not
// part of it, so packages that differ only in epoch or spec lines share one name, and BuildRpm
// builds just the first of them.
std::string FileBase(const RpmPackage& p) {
  return fmt::format("{}-{}-{}.{}", p.name, p.version, p.release, p.arch);
}

Result<std::string> Run(const std::vector<std::string>& argv, const common::ProcessOptions& options) {
  common::ProcessResult r = common::RunProcess(argv, options);
  if (!r.status) {
    std::string cmd;
    // Joined with spaces for the error text only; the process itself gets argv, so arguments need
    // no quoting.
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return Fail(fmt::format("{}: {}\n{}", cmd, r.status.error().message(), r.output));
  }
  return r.output;
}

// One <update> element of updateinfo.xml; every package listed with its file name, which dnf
// needs to show the advisory's files.
std::string UpdateInfoEntry(const RpmAdvisory& a) {
  std::string out = fmt::format(
      "  <update from=\"test@example.invalid\" status=\"stable\" type=\"{0}\" version=\"2.0\">\n"
      "    <id>{1}</id>\n    <title>{1} test advisory</title>\n"
      "    <issued date=\"2026-01-01 00:00:00\"/>\n    <updated date=\"2026-01-02 00:00:00\"/>\n",
      a.type, a.id);
  if (!a.severity.empty()) out += fmt::format("    <severity>{}</severity>\n", a.severity);
  out += "    <release>9</release>\n    <description>Test advisory.</description>\n    <references>\n";
  for (const auto& cve : a.cves) {
    out += fmt::format(
        "      <reference href=\"https://example.invalid/{0}\" id=\"{0}\" type=\"cve\" title=\"{0}\"/>\n",
        cve);
  }
  out += "    </references>\n    <pkglist>\n      <collection short=\"test\">\n        <name>test</name>\n";
  for (const auto& p : a.packages) {
    // The file name comes from FileBase, as in BuildRpm, so the advisory names exactly the RPM
    // that lies in the repository.
    out += fmt::format(
        "        <package name=\"{}\" version=\"{}\" release=\"{}\" epoch=\"{}\" arch=\"{}\">"
        "<filename>{}.rpm</filename></package>\n",
        p.name, p.version, p.release, p.epoch, p.arch, FileBase(p));
  }
  return out + "      </collection>\n    </pkglist>\n  </update>\n";
}

}  // namespace

DnfRepo::DnfRepo() = default;
DnfRepo::~DnfRepo() = default;

std::string DnfRepo::MissingTools() {
  std::string missing;
  for (const char* tool : {"dnf", "rpm", "rpmbuild", "createrepo_c", "modifyrepo_c"}) {
    // Collects every missing tool instead of stopping at the first, e.g. "rpmbuild not found,
    // createrepo_c not found".
    if (!common::LookPath(tool)) missing += fmt::format("{}{} not found", missing.empty() ? "" : ", ", tool);
  }
  return missing;
}

void DnfRepo::AddAvailable(const std::string& repo, const RpmPackage& pkg, bool enabled) {
  available_.push_back({repo, pkg});
  // A known repository keeps its place and takes the new flag. Since the flag defaults to true,
  // adding a second package without it enables a repository that the first call had disabled.
  for (auto& [id, on] : repos_) {
    if (id == repo) {
      on = enabled;
      return;
    }
  }
  repos_.emplace_back(repo, enabled);
}

// Does not create the repository: Build visits only those named through AddAvailable, so an
// advisory for another id is never written.
void DnfRepo::AddAdvisory(const std::string& repo, const RpmAdvisory& advisory) {
  advisories_.emplace_back(repo, advisory);
}

void DnfRepo::AddInstalled(const RpmPackage& pkg) { installed_.push_back(pkg); }

void DnfRepo::AddDemoSet() {
  // Fields left out take the RpmPackage defaults: release 1, noarch, epoch 0.
  const std::vector<RpmPackage> old = {
      {"demo-release", "9", "1", "noarch", 0, {"Provides: system-release(releasever) = 9"}},
      {"demo-tool", "1.0"},
      {"libdemo", "1.0", "1", "x86_64"},
      {"python3.11-demo", "1.0"},
      {"openssl-demo-libs", "3.0.11", "1.el9", "x86_64"},
      {"kernel-demo-core", "6.1.0", "1", "x86_64"},
      {"demo-epoch", "1.0", "1", "noarch", 1},
      {kLongName, "1.0"},
  };
  // The installed versions are offered in local-base too. BuildRpm makes each file once and both
  // uses share it.
  for (const auto& p : old) {
    AddInstalled(p);
    AddAvailable("local-base", p);
  }
  AddAvailable("local-base", {"demo-dep-a", "1.0"});
  AddAvailable("local-base", {"demo-dep-c", "1.0"});
  AddAvailable("local-base", {"demo-nodeps", "1.0"});
  AddAvailable("local-base",
               {"demo-app", "1.0", "1", "noarch", 0, {"Requires: demo-dep-a", "Requires: demo-dep-b"}});
  // Needs libdemo 2.0 while 1.0 is installed, so resolving it pulls in an update from the other
  // repository as well as new packages.
  AddAvailable("local-base",
               {"demo-bundle",
                "1.0",
                "1",
                "noarch",
                0,
                {"Requires: demo-dep-a", "Requires: libdemo >= 2.0", "Recommends: demo-dep-c"}});

  AddAvailable("updates", {"demo-tool", "2.0"});
  AddAvailable("updates", {"libdemo", "2.0", "1", "x86_64"});
  AddAvailable("updates", {"python3.11-demo", "1.1"});
  AddAvailable("updates", {"openssl-demo-libs", "3.0.13", "2.el9_4", "x86_64"});
  AddAvailable("updates", {"kernel-demo-core", "6.1.90", "1", "x86_64"});
  AddAvailable("updates", {"demo-epoch", "1.5", "1", "noarch", 1});
  AddAvailable("updates", {kLongName, "2.0.0.20240101gitabcdef1", "1.el9"});
  // Offered only here, so demo-app from local-base can be resolved only with both repositories
  // enabled.
  AddAvailable("updates", {"demo-dep-b", "0.9"});
}

Result<std::string> DnfRepo::BuildRpm(const RpmPackage& p) {
  const std::string top = dir_.File("rpmbuild");
  const std::string rpm = fmt::format("{}/RPMS/{}/{}.rpm", top, p.arch, FileBase(p));
  // A package that is both offered and installed, or offered by several repositories, is built
  // once and reused.
  if (fs::exists(rpm)) return rpm;
  std::string spec = fmt::format("Name: {}\n", p.name);
  if (p.epoch != 0) spec += fmt::format("Epoch: {}\n", p.epoch);
  spec += fmt::format("Version: {}\nRelease: {}\nSummary: test package {}\nLicense: MIT\n", p.version,
                      p.release, p.name);
  if (p.arch == "noarch") spec += "BuildArch: noarch\n";
  for (const auto& line : p.spec) spec += line + "\n";
  // The empty %files section is required: without it rpmbuild writes no binary package at all.
  spec += "%description\nPayload-free package for the agent's dnf tests.\n%files\n";
  const std::string specFile = dir_.Write("rpmbuild/SPECS/" + FileBase(p) + ".spec", spec);
  std::vector<std::string> argv = {"rpmbuild", "--quiet", "--define", "_topdir " + top, "-bb", specFile};
  // Inserted before the last element so that the spec file stays the final argument. Packages for
  // noarch get BuildArch in the spec instead.
  if (p.arch != "noarch") argv.insert(argv.end() - 1, {"--target", p.arch});
  auto built = Run(argv, {.capture = common::Capture::Combined, .env = {{"HOME", dir_.File("home")}}});
  if (!built) return Fail(built.error());
  // Catches a build that succeeds but places its result under another name or architecture folder
  // than the one computed above.
  if (!fs::exists(rpm)) return Fail("rpmbuild made no " + rpm);
  return rpm;
}

Status DnfRepo::Build() {
  auto dnf = common::LookPath("dnf");
  auto rpm = common::LookPath("rpm");
  if (!dnf || !rpm) return Fail(MissingTools());

  const std::string& r = dir_.path();
  for (const char* d : {"bin", "home", "rpmdb", "repos.d", "vars", "cache", "persist", "log"}) {
    fs::create_directories(dir_.File(d));
  }
  // rpm and dnf (through librpm) read ~/.rpmmacros after the system's macro files.
  dir_.Write("home/.rpmmacros", fmt::format("%_dbpath {}/rpmdb\n", r));
  const common::ProcessOptions private_home{.capture = common::Capture::Combined,
                                            .env = {{"HOME", dir_.File("home")}, {"LC_ALL", "C"}}};

  std::string repoFiles;
  for (const auto& [id, enabled] : repos_) {
    const std::string folder = dir_.File("repos/" + id);
    fs::create_directories(folder);
    for (const auto& offer : available_) {
      if (offer.repo != id) continue;
      auto built = BuildRpm(offer.pkg);
      if (!built) return Fail(built.error());
      // Overwriting lets the same package be offered twice to one repository without an error.
      fs::copy_file(*built, folder + "/" + fs::path(*built).filename().string(),
                    fs::copy_options::overwrite_existing);
    }
    // Has to follow the copies, because it indexes what lies in the folder, and precede
    // modifyrepo_c, which edits the repodata made here.
    auto made = Run({"createrepo_c", "--quiet", folder}, private_home);
    if (!made) return Fail(made.error());
    std::string updates;
    for (const auto& [where, a] : advisories_) {
      if (where == id) updates += UpdateInfoEntry(a);
    }
    if (!updates.empty()) {
      // modifyrepo_c derives the metadata type from the file name, so it must stay updateinfo.xml;
      // the id goes into the folder name instead.
      const std::string file =
          dir_.Write("updateinfo/" + id + "/updateinfo.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n" + updates + "</updates>\n");
      auto added = Run({"modifyrepo_c", file, folder + "/repodata"}, private_home);
      if (!added) return Fail(added.error());
    }
    repoFiles +=
        fmt::format("[{0}]\nname=Test repository {0}\nbaseurl=file://{1}\nenabled={2}\ngpgcheck=0\n\n", id,
                    folder, enabled ? 1 : 0);
  }
  dir_.Write("repos.d/test.repo", repoFiles);

  // Creates the database that .rpmmacros points to, before the first package is recorded in it.
  auto init = Run({*rpm, "--initdb"}, private_home);
  if (!init) return Fail(init.error());
  // One call a package keeps the order given, so several versions of one name (kernels) are
  // listed by rpm in that order.
  for (const auto& p : installed_) {
    auto built = BuildRpm(p);
    if (!built) return Fail(built.error());
    // Using -i rather than -U keeps older versions of the same name recorded. --nodeps lets
    // packages be added in any order, and --force-debian lifts the refusal of Debian's rpm to
    // install packages.
    auto done = Run({*rpm, "-i", "--justdb", "--nodeps", "--noscripts", "--force-debian", "--ignorearch",
                     "--ignoreos", *built},
                    private_home);
    if (!done) return Fail(done.error());
  }

  dir_.Write("dnf.conf", fmt::format(R"([main]
cachedir={0}/cache
persistdir={0}/persist
logdir={0}/log
reposdir={0}/repos.d
varsdir={0}/vars
plugins=0
gpgcheck=0
)",
                                     r));
  const std::string home = "HOME=" + ShellQuote(dir_.File("home")) + "; export HOME\n";
  // Runs the program found by LookPath, since the bare name would lead back to this wrapper once
  // BinDir() is first on PATH. exec hands the exit status straight to the caller, and "$@" keeps
  // arguments with spaces whole.
  dir_.Write("bin/dnf",
             "#!/bin/sh\n" + home + "exec " + ShellQuote(*dnf) +
                 " --config=" + ShellQuote(dir_.File("dnf.conf")) + " \"$@\"\n",
             0755);
  dir_.Write("bin/rpm", "#!/bin/sh\n" + home + "exec " + ShellQuote(*rpm) + " \"$@\"\n", 0755);

  // Goes through the new wrapper, so a mistake in the configuration or the repositories fails
  // Build and not a later test.
  auto cached = Run({BinDir() + "/dnf", "makecache"}, common::PackageToolOptions(common::Capture::Combined));
  if (!cached) return Fail(cached.error());
  return Ok();
}

// Keeps the old PATH behind BinDir(), so all other programs are still found.
DnfRepo::Activation DnfRepo::Activate() const {
  const char* path = std::getenv("PATH");
  return Activation("PATH", BinDir() + ":" + (path != nullptr ? path : ""));
}

}  // namespace norvane::testing
