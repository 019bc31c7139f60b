#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/text.h"

namespace norvane::log {
namespace {

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

void Emit(const std::string& line) {
  std::lock_guard lock(Mutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  // One write call per line, so lines of several threads or processes never interleave.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  // One message is one line: a line break or another control character inside it (from a
  // server's text, a tool's output) is escaped; a single final line break is the line's own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  bool plain = true;
  for (unsigned char c : message) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) {
    line.append(message);
  } else {
    for (size_t i = 0; i < message.size(); i++) {
      const char c = message[i];
      if (c == '\t') {
        line.push_back(c);
      } else {
        line += common::EscapeControl(message.substr(i, 1));
      }
    }
  }
  line.push_back('\n');
  return line;
}

void Line(std::string_view message) { Emit(FormatLine(message)); }

void Fatal(std::string_view message, int status) {
  Emit(FormatLine(message));
  std::fflush(stdout);
  std::exit(status);
}

void SetSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace norvane::log
