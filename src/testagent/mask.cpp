#include "testagent/mask.hpp"

#include <algorithm>
#include <cstring>

namespace jelbo::testagent {

namespace {

// Written in place of every secret value.
constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";

// A byte per hashed window rather than a bit: one load per probe, and 32 KiB still sits in the
// first-level cache.
constexpr unsigned kFilterBits = 15;

inline std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline std::uint32_t hash4(std::uint32_t w) {
  return (w * 0x9E3779B1u) >> (32 - kFilterBits);
}

bool holdsBulletByte(std::string_view v) {
  return v.find_first_of(kBullets) != v.npos;
}

}  // namespace

Masker::Masker(std::vector<std::string> values) {
  std::erase_if(values, [](const std::string& v) { return v.size() < 4; });
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  values_ = std::move(values);
  if (values_.empty()) return;

  // Every occurrence of a value covers its first m bytes (m the shortest length), and of any
  // m - 3 consecutive positions exactly one is a multiple of m - 3: probing the 4-byte windows
  // at that stride meets each occurrence at one of the windows among its first m bytes.
  std::size_t m = values_.back().size();
  stride_ = m - 3;
  filter_.assign(std::size_t{1} << kFilterBits, 0);
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    const std::string& v = values_[i];
    joinsBullets_.push_back(holdsBulletByte(v));
    for (std::uint32_t o = 0; o + 4 <= m; ++o) {
      std::uint32_t w = load4(v.data() + o);
      windows_.push_back({w, i, o});
      filter_[hash4(w)] = 1;
    }
  }
  std::sort(windows_.begin(), windows_.end(),
            [](const Window& a, const Window& b) { return a.bytes < b.bytes; });
}

void Masker::probeHit(std::string_view text, std::size_t q, std::uint32_t w,
                      std::vector<Hit>& hits) const {
  auto lo = std::partition_point(windows_.begin(), windows_.end(),
                                 [w](const Window& x) { return x.bytes < w; });
  for (auto it = lo; it != windows_.end() && it->bytes == w; ++it) {
    if (it->offset > q) continue;
    std::size_t at = q - it->offset;
    const std::string& v = values_[it->value];
    if (at + v.size() <= text.size() && std::memcmp(text.data() + at, v.data(), v.size()) == 0)
      hits.push_back({at, it->value});
  }
}

void Masker::find(std::string_view text, std::vector<Hit>& hits) const {
  const std::size_t n = text.size();
  const std::size_t s = stride_;
  if (n < s + 3) return;
  const char* p = text.data();
  const std::uint8_t* f = filter_.data();
  auto test = [f](std::uint32_t w) { return f[hash4(w)]; };
  const std::size_t last = n - 4;  // the last position a window fits at
  std::size_t q = 0;
  // Four independent probes per round keep the loads and multiplies in flight together.
  for (; q + 3 * s <= last; q += 4 * s) {
    std::uint32_t w0 = load4(p + q), w1 = load4(p + q + s), w2 = load4(p + q + 2 * s),
                  w3 = load4(p + q + 3 * s);
    if ((test(w0) | test(w1) | test(w2) | test(w3)) != 0) [[unlikely]] {
      if (test(w0)) probeHit(text, q, w0, hits);
      if (test(w1)) probeHit(text, q + s, w1, hits);
      if (test(w2)) probeHit(text, q + 2 * s, w2, hits);
      if (test(w3)) probeHit(text, q + 3 * s, w3, hits);
    }
  }
  for (; q <= last; q += s) {
    std::uint32_t w = load4(p + q);
    if (test(w)) [[unlikely]]
      probeHit(text, q, w, hits);
  }
}

std::string Masker::replace(std::string_view text, std::vector<Hit>& hits) const {
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.value != b.value ? a.value < b.value : a.at < b.at;
  });
  // The spans already replaced, as [begin, end) of the original text, sorted and disjoint. A
  // value without bullet bytes matches the text left by earlier values exactly where it
  // matched the original text clear of those spans, so all the work happens on the original.
  std::vector<std::pair<std::size_t, std::size_t>> done, mine;
  auto h = hits.begin();
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    if (joinsBullets_[i] && !done.empty()) return replaceSequentially(text, hits);
    const std::size_t len = values_[i].size();
    std::size_t from = 0;
    mine.clear();
    for (; h != hits.end() && h->value == i; ++h) {
      if (h->at < from) continue;
      auto next = std::partition_point(done.begin(), done.end(),
                                       [&](const auto& d) { return d.second <= h->at; });
      if (next != done.end() && next->first < h->at + len) continue;
      mine.emplace_back(h->at, h->at + len);
      from = h->at + len;
    }
    if (mine.empty()) continue;
    std::size_t mid = done.size();
    done.insert(done.end(), mine.begin(), mine.end());
    std::inplace_merge(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(mid), done.end());
  }
  std::size_t size = text.size();
  for (const auto& [b, e] : done) size = size - (e - b) + kBullets.size();
  std::string out;
  out.reserve(size);
  std::size_t pos = 0;
  for (const auto& [b, e] : done) {
    out.append(text.substr(pos, b - pos));
    out.append(kBullets);
    pos = e;
  }
  out.append(text.substr(pos));
  return out;
}

std::string Masker::replaceSequentially(std::string_view text, const std::vector<Hit>& hits) const {
  std::vector<bool> present(values_.size());
  for (const Hit& h : hits) present[h.value] = true;
  std::string out(text);
  bool replaced = false;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // A value absent from the original text can only appear across inserted bullets.
    if (!present[i] && !(joinsBullets_[i] && replaced)) continue;
    const std::string& v = values_[i];
    const void* hit = ::memmem(out.data(), out.size(), v.data(), v.size());
    if (!hit) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    while (hit) {
      std::size_t at = static_cast<const char*>(hit) - out.data();
      next.append(out, from, at - from);
      next.append(kBullets);
      from = at + v.size();
      hit = ::memmem(out.data() + from, out.size() - from, v.data(), v.size());
    }
    next.append(out, from);
    out = std::move(next);
    replaced = true;
  }
  return out;
}

std::optional<std::string> Masker::changed(std::string_view text) const {
  if (values_.empty()) return std::nullopt;
  std::vector<Hit> hits;
  find(text, hits);
  if (hits.empty()) return std::nullopt;
  return replace(text, hits);
}

std::string Masker::operator()(std::string_view text) const {
  if (auto c = changed(text)) return std::move(*c);
  return std::string(text);
}

}  // namespace jelbo::testagent
