/*
 * Turns a message into one finished line and hands it to standard error or to an installed sink.
 * Line takes a priority from the message's words and passes both to LineAt, which drops what the
 * level excludes; FormatLine then builds the text and Emit writes it under one mutex. Fatal goes
 * straight to formatting, without consulting the level, and exits afterwards. The level and the
 * form are atomics read outside the mutex, which guards the sink and the writing.
 */
#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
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

// Built on the first call, so it exists even when another static's initializer logs. Hold Mutex()
// while reading or replacing it.
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// The highest priority number written (SetLevel).
std::atomic<int> maxPriority{static_cast<int>(Priority::kInfo)};
// 0: not yet detected; 1 plain; 2 journal.
std::atomic<int> form{0};

Form CurrentForm() {
  int f = form.load(std::memory_order_relaxed);
  // Threads that race here merely repeat the detection; no other data depends on this value, so
  // relaxed order is enough.
  if (f == 0) {
    f = DetectForm() == Form::kJournal ? 2 : 1;
    form.store(f, std::memory_order_relaxed);
  }
  return f == 2 ? Form::kJournal : Form::kPlain;
}

void Emit(const std::string& line) {
  std::lock_guard lock(Mutex());
  // The sink runs with the mutex held, and the mutex is not recursive: a sink must not log or
  // replace itself.
  if (Sink()) {
    Sink()(line);
    return;
  }
  // One write call per line, so lines of several threads or processes never interleave.
  size_t done = 0;
  // A short write resumes at the first unsent byte; an error ends the loop and drops the rest of
  // the line.
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The message without a leading "[Heartbeat] "-style tag and blanks.
std::string_view Subject(std::string_view m) {
  while (!m.empty() && (m.front() == ' ' || m.front() == '\t')) m.remove_prefix(1);
  if (!m.empty() && m.front() == '[') {
    // In "[Heartbeat] Failed to send" the "] " is found at 10, so 12 bytes go and "Failed to send"
    // is judged. Without "] " the bracket stays.
    if (size_t close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  while (!m.empty() && (m.front() == ' ' || m.front() == '\t')) m.remove_prefix(1);
  return m;
}

}  // namespace

Priority PriorityOf(std::string_view message) {
  const std::string_view s = Subject(message);
  for (std::string_view w : {"Warning", "⚠️"}) {
    if (StartsWith(s, w)) return Priority::kWarning;
  }
  for (std::string_view e : {"❌", "✗", "Error", "Failed"}) {
    if (StartsWith(s, e)) return Priority::kError;
  }
  // Without a colon, find gives npos and the whole message is searched. "Scan done: 2 failed"
  // stays kInfo, because its head is just "Scan done".
  const std::string_view head = s.substr(0, s.find(':'));
  if (head.find("failed") != std::string_view::npos || head.find("unsuccessful") != std::string_view::npos) {
    return Priority::kError;
  }
  return Priority::kInfo;
}

std::optional<Priority> LevelPriority(std::string_view level) {
  const std::string l = common::ToLower(level);
  if (l.empty() || l == "info") return Priority::kInfo;
  if (l == "debug") return Priority::kDebug;
  if (l == "warn") return Priority::kWarning;
  if (l == "error") return Priority::kError;
  return std::nullopt;
}

void SetLevel(std::string_view level) {
  maxPriority.store(static_cast<int>(LevelPriority(level).value_or(Priority::kInfo)),
                    std::memory_order_relaxed);
}

Form DetectForm() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return Form::kPlain;
  const std::string_view v(stream);
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return Form::kPlain;
  unsigned long long dev = 0, ino = 0;
  const auto [d_end, d_ec] = std::from_chars(v.data(), v.data() + colon, dev);
  const auto [i_end, i_ec] = std::from_chars(v.data() + colon + 1, v.data() + v.size(), ino);
  // Both numbers must fill their side of the colon, so "8:12x" counts as plain.
  if (d_ec != std::errc() || i_ec != std::errc() || d_end != v.data() + colon ||
      i_end != v.data() + v.size()) {
    return Form::kPlain;
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return Form::kPlain;
  // The variable's presence is not enough: a child inherits it even when its standard error was
  // redirected elsewhere.
  return static_cast<unsigned long long>(st.st_dev) == dev &&
                 static_cast<unsigned long long>(st.st_ino) == ino
             ? Form::kJournal
             : Form::kPlain;
}

std::string FormatLine(std::string_view message, Form f, Priority priority) {
  std::string line;
  if (f == Form::kJournal) {
    line = fmt::format("<{}>", static_cast<int>(priority));
  } else {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    line = stamp;
  }
  // One message is one line: a line break or another control character inside it (from a
  // server's text, a tool's output) is escaped; a single final line break is the line's own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  bool plain = true;
  // Unsigned matters: as negative signed chars, the bytes of UTF-8 text would pass for control
  // characters.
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

void LineAt(Priority priority, std::string_view message) {
  // A larger number is less urgent: at "warn" (4) a kInfo line (6) is dropped and a kError line
  // (3) is kept.
  if (static_cast<int>(priority) > maxPriority.load(std::memory_order_relaxed)) return;
  Emit(FormatLine(message, CurrentForm(), priority));
}

void Line(std::string_view message) { LineAt(PriorityOf(message), message); }

void Fatal(std::string_view message, int status) {
  Emit(FormatLine(message, CurrentForm(), Priority::kError));
  std::fflush(stdout);
  std::exit(status);
}

void SetSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(Mutex());
  Sink() = std::move(sink);
}

// Stores a nonzero value, so CurrentForm skips its detection.
void SetFormForTesting(Form f) { form.store(f == Form::kJournal ? 2 : 1, std::memory_order_relaxed); }

}  // namespace norvane::log
