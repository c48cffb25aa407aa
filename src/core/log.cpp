/*
 * Formats a record as one line of text and writes it to every stream of the logger. Copies made by
 * with() carry their own attributes but share the streams and the mutex through one Outputs. log()
 * merges the attributes and builds the line before taking the lock, which then covers only the
 * writing, so records from several threads never mix.
 */
#include "core/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <ostream>

#include "core/strings.hpp"
#include "core/time.hpp"

namespace jelbo::core {

// The list is filled in the constructor and only read afterwards, so log() may test it for
// emptiness without the lock; the mutex guards the writing.
struct Logger::Outputs {
  std::mutex mu;
  std::vector<std::ostream*> streams;
};

namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) return true;
  return false;
}

std::string_view levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

// Local time with milliseconds and the zone offset, as RFC 3339 writes it.
std::string nowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                         now - std::chrono::system_clock::from_time_t(secs))
                         .count();
  auto local = localTime(secs);
  std::tm t = local ? local->tm : std::tm{};
  long off = local ? local->offsetSeconds / 60 : 0;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, as / and % would both give negative parts: -12600
  // seconds is -210 minutes, printed as -03:30.
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis, sign, off / 60,
                     off % 60);
}

}  // namespace

std::string logValue(std::string_view s) {
  return needsQuoting(s) ? quote(s) : std::string(s);
}

Logger::Logger(std::vector<std::ostream*> outs) : outs_(std::make_shared<Outputs>()) {
  outs_->streams = std::move(outs);
}

Logger Logger::with(std::string key, std::string val) const {
  // The copy shares outs_ but owns base_, so the logger it came from keeps its attributes.
  Logger l = *this;
  l.base_.push_back({std::move(key), std::move(val)});
  return l;
}

std::string Logger::format(std::string_view time, LogLevel level, std::string_view msg,
                           const std::vector<Attr>& attrs) {
  std::string line = fmt::format("time={} level={} msg={}", time, levelName(level), logValue(msg));
  for (const Attr& a : attrs) line += fmt::format(" {}={}", logValue(a.key), logValue(a.value));
  return line;
}

void Logger::log(LogLevel level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!outs_ || outs_->streams.empty()) return;
  // Attributes from with() come before those of the call; a key present in both is written twice.
  std::vector<Attr> all = base_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  std::string line = format(nowText(), level, msg, all);
  line += '\n';
  std::lock_guard lock(outs_->mu);
  for (std::ostream* o : outs_->streams) {
    o->write(line.data(), static_cast<std::streamsize>(line.size()));
    o->flush();
  }
}

}  // namespace jelbo::core
