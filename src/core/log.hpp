// Structured text logging: one record per line with the time, the level, a short message and
// key=value attributes (values quoted when they hold blanks, quotes or "=").
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jelbo::core {

// One key and value of a log record.
struct Attr {
  std::string key;
  std::string value;
};

enum class LogLevel { Info, Warn, Error };

// A key or value as a log record writes it: bare, or double-quoted with escapes when it is
// empty or holds blanks, quotes, "=", control or non-ASCII bytes.
std::string logValue(std::string_view s);

// A logger shared by several threads. Copies write to the same outputs; `with` makes a copy that
// adds attributes to every record. A default-made logger writes nowhere.
class Logger {
 public:
  Logger() = default;
  // Writes every record to each stream; the streams must outlive every copy of the logger.
  explicit Logger(std::vector<std::ostream*> outs);

  Logger with(std::string key, std::string value) const;

  void log(LogLevel level, std::string_view msg, const std::vector<Attr>& attrs = {}) const;
  void info(std::string_view msg, const std::vector<Attr>& attrs = {}) const {
    log(LogLevel::Info, msg, attrs);
  }
  void warn(std::string_view msg, const std::vector<Attr>& attrs = {}) const {
    log(LogLevel::Warn, msg, attrs);
  }
  void error(std::string_view msg, const std::vector<Attr>& attrs = {}) const {
    log(LogLevel::Error, msg, attrs);
  }

  // The text of one record without its newline (exposed for tests).
  static std::string format(std::string_view time, LogLevel level, std::string_view msg,
                            const std::vector<Attr>& attrs);

 private:
  struct Outputs;
  std::shared_ptr<Outputs> outs_;
  std::vector<Attr> base_;
};

}  // namespace jelbo::core
