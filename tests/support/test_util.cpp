/*
 * Gives tests objects that change process-wide state, such as environment variables and PATH, for
 * as long as they live. StandIns builds on TempDir: its programs go to bin/, their canned output
 * to data/ and their recorded arguments to calls/, so a test adds programs, runs the code under
 * test and then reads Calls(). Objects that change the same variable must be destroyed in reverse
 * order of creation, as each puts back the value it found.
 */
#include "support/test_util.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace norvane::testing {
namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv may invalidate the pointer getenv returned. An unset
  // variable leaves old_ empty, which the destructor tells apart from one set to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/norvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer; the pointer it returns is
  // into tmpl.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is not thrown, which in a destructor would end the
  // process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string p = File(name);
  fs::create_directories(fs::path(p).parent_path());
  {
    // The inner block closes the stream, so the content is on disk before the caller uses the
    // path; Linux refuses to execute a file still open for writing.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FixturePath(const std::string& relative) {
  return std::string(NORVANE_FIXTURES_DIR) + "/" + relative;
}
std::string Fixture(const std::string& relative) { return ReadFileOrDie(FixturePath(relative)); }

namespace {
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close, add an escaped quote and reopen:
      // it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

StandIns::StandIns() {
  const char* p = std::getenv("PATH");
  old_path_ = p != nullptr ? p : "";
  std::string path = dir_.path() + "/bin:" + old_path_;
  ::setenv("PATH", path.c_str(), 1);
  fs::create_directories(dir_.path() + "/bin");
  fs::create_directories(dir_.path() + "/calls");
}

StandIns::~StandIns() { ::setenv("PATH", old_path_.c_str(), 1); }

void StandIns::Add(const std::string& name, const std::string& stdout_text, int exit_code,
                   const std::string& stderr_text) {
  std::string out_file = dir_.Write("data/" + name + ".stdout", stdout_text);
  std::string err_file = dir_.Write("data/" + name + ".stderr", stderr_text);
  // The absolute /bin/cat keeps this working after IsolatePath().
  AddScript(name, "/bin/cat " + ShellQuote(out_file) + "\n/bin/cat " + ShellQuote(err_file) + " >&2\nexit " +
                      std::to_string(exit_code) + "\n");
}

void StandIns::AddScript(const std::string& name, const std::string& script) {
  std::string calls = dir_.path() + "/calls/" + name;
  std::string body = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + ShellQuote(calls) + "\n" + script;
  dir_.Write("bin/" + name, body, 0755);
}

void StandIns::IsolatePath() { ::setenv("PATH", (dir_.path() + "/bin").c_str(), 1); }

std::vector<std::string> StandIns::Calls(const std::string& name) const {
  std::vector<std::string> out;
  std::ifstream in(dir_.path() + "/calls/" + name);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

LogCapture::LogCapture() {
  log::SetFormForTesting(log::Form::kPlain);  // the time stamp cut below
  log::SetSinkForTesting([this](const std::string& line) {
    std::lock_guard lock(mu_);
    // "YYYY/MM/DD hh:mm:ss " is 20 characters.
    std::string text = line.size() >= 20 ? line.substr(20) : line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines_.push_back(std::move(text));
  });
}

LogCapture::~LogCapture() { log::SetSinkForTesting(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); i++) {
    if (i) out += "\n";
    out += lines_[i];
  }
  return out;
}

// Text() takes mu_, which is not recursive, so don't lock it here.
bool LogCapture::Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

}  // namespace norvane::testing
