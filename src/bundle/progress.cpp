#include <ostream>

#include "bundle/bundle.hpp"

namespace jelbo::bundle {
namespace {

using Clock = std::chrono::steady_clock;

class PlainProgress : public Progress {
 public:
  explicit PlainProgress(std::ostream& out) : out_(out) {}
  core::Status line(std::string_view text) override {
    out_ << text;
    out_.flush();
    if (!out_) return core::fail(core::Error("the progress stream failed"));
    return {};
  }

 private:
  std::ostream& out_;
};

// Divides by 1024 until the value fits, so 1536 becomes "1.5 KiB". TiB is the last unit, and
// larger values just get more digits.
std::string bytesText(double b) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    ++u;
  }
  if (u == 0) return fmt::format("{:.0f} {}", b, units[u]);
  return fmt::format("{:.1f} {}", b, units[u]);
}

// Rounds to whole seconds before splitting, so the parts carry: 59.6 gives 1m0s and 3725.4 gives
// 1h2m5s.
std::string durationText(double seconds) {
  auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// Keeps one status line under the progress text and redraws it in place, at most ten times a
// second, so a slow terminal never holds the copy up.
class TerminalProgress : public Progress {
 public:
  TerminalProgress(std::ostream& out, int width, std::function<Clock::time_point()> now)
      : out_(out), width_(width), now_(now ? std::move(now) : [] { return Clock::now(); }) {}
  ~TerminalProgress() override { clear(); }

  core::Status line(std::string_view text) override {
    clear();
    out_ << text;
    draw(true);
    out_.flush();
    if (!out_) return core::fail(core::Error("the progress stream failed"));
    return {};
  }
  void start(std::string_view name) override {
    clear();
    name_ = std::string(name);
    done_ = total_ = 0;
    if (unitsStarted_++ == 0) copyStarted_ = now_();
    active_ = true;
    draw(true);
  }
  void expect(std::int64_t bytes) override {
    total_ += bytes;
    draw(false);
  }
  void advance(std::int64_t bytes) override {
    done_ += bytes;
    if (done_ > total_) total_ = done_;
    draw(false);
  }
  void finish() override {
    clear();
    if (active_) {
      ++unitsDone_;
      doneBefore_ += done_;
      totalBefore_ += total_;
    }
    active_ = false;
  }
  bool live() const override { return true; }
  void plan(std::size_t units) override { units_ = units; }

 private:
  void clear() {
    if (!shown_) return;
    out_ << "\r\x1b[K";
    out_.flush();
    shown_ = false;
  }
  void draw(bool force) {
    if (!active_) return;
    Clock::time_point t = now_();
    if (!force && shown_ && t - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = t;
    // Where the whole copy is, when its size in units is known.
    std::string place =
        units_ > 0 ? fmt::format("[{}/{}] ", std::min(unitsDone_ + 1, units_), units_) : "";
    std::string text =
        fmt::format("  {}{}  {} / {}", place, name_, bytesText(static_cast<double>(done_)),
                    bytesText(static_cast<double>(total_)));
    // The whole copy's bytes: those of the units so far, and for the units not yet begun as
    // many as the begun ones had on average (marked "~" while it is such a guess).
    std::int64_t allDone = doneBefore_ + done_;
    double allTotal = static_cast<double>(totalBefore_ + total_);
    bool guessed = units_ > unitsStarted_;
    if (guessed)
      allTotal += allTotal / static_cast<double>(unitsStarted_) *
                  static_cast<double>(units_ - unitsStarted_);
    if (units_ > 1)
      text += fmt::format("  (all: {} / {}{})", bytesText(static_cast<double>(allDone)),
                          guessed ? "~" : "", bytesText(allTotal));
    // The rate and the time left are the whole copy's: what a person waits for.
    double secs = std::chrono::duration<double>(t - copyStarted_).count();
    if (secs > 0.2 && allDone > 0) {
      double rate = static_cast<double>(allDone) / secs;
      text += fmt::format("  {}/s", bytesText(rate));
      if (allTotal > static_cast<double>(allDone))
        text += fmt::format("  {} left",
                            durationText((allTotal - static_cast<double>(allDone)) / rate));
    }
    if (width_ > 1 && text.size() >= static_cast<std::size_t>(width_))
      text.resize(static_cast<std::size_t>(width_ - 1));
    out_ << "\r\x1b[K" << text;
    out_.flush();
    shown_ = true;
  }

  std::ostream& out_;
  int width_;
  std::function<Clock::time_point()> now_;
  std::string name_;
  std::int64_t done_ = 0, total_ = 0;
  // The units already over: their bytes done and known.
  std::int64_t doneBefore_ = 0, totalBefore_ = 0;
  Clock::time_point copyStarted_{}, lastDraw_{};
  bool active_ = false, shown_ = false;
  std::size_t units_ = 0, unitsDone_ = 0, unitsStarted_ = 0;
};

}  // namespace

std::string componentLine(std::string_view what, std::string_view digest, std::size_t attached) {
  constexpr std::size_t kShown = 7 + 12;  // "sha256:" and 12 hex digits
  std::string line = fmt::format("{}  {}", what, digest.substr(0, kShown));
  if (attached > 0) line += fmt::format("  +{} signatures and attestations", attached);
  return line + "\n";
}

std::unique_ptr<Progress> plainProgress(std::ostream& out) {
  return std::make_unique<PlainProgress>(out);
}

std::unique_ptr<Progress> terminalProgress(std::ostream& out, int width,
                                           std::function<Clock::time_point()> now) {
  return std::make_unique<TerminalProgress>(out, width, std::move(now));
}

}  // namespace jelbo::bundle
