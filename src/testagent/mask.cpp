#include "testagent/mask.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#if defined(__x86_64__)
// GCC 12 reports the deliberately undefined registers inside the 512-bit intrinsics as maybe
// uninitialized (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace jelbo::testagent {

namespace {

// Written in place of every secret value.
constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";

// A bit per hashed window: at least 8 KiB, which leaves most of the first-level cache to the
// text while a few hundred windows fill well under one percent of it; more windows get a larger
// filter (about 64 bits each), up to 256 KiB, still within the second-level cache.
constexpr unsigned kMinFilterBits = 16;
constexpr unsigned kMaxFilterBits = 21;

// Values this long or longer are probed at stride 8 by the wide scans; shorter ones go into a
// lane of their own.
constexpr std::size_t kLongValue = 11;
// The scalar scan's stride at most: its windows are the stride times the values.
constexpr std::size_t kMaxScalarStride = 16;
// Windows the 512-bit scan's register filters hold before passing too many others.
constexpr std::size_t kMaxSmallWindows = 192;

// The text is searched and written out in blocks this size: the occurrences found in a block
// are decided, and the text up to them written, before the next block.
constexpr std::size_t kBlock = 4096;

// Occurrences left undecided at the end of a block before the rest is decided in one go.
constexpr std::size_t kMaxPending = 1024;

inline std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline std::uint32_t hash4(std::uint32_t w, unsigned bits) {
  return (w * 0x9E3779B1u) >> (32 - bits);
}

// The small filters of the 512-bit scan: three of 2^11 bits, each with its own hash. Smaller
// ones cost fewer instructions but pass several times more windows, and log text repeats its
// words, so one unlucky window that passes costs a mispredicted branch again and again.
constexpr unsigned kSmallBits = 11;
constexpr std::uint32_t kSmallHash[3] = {0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du};

// Sets a window's bit in the small filters: in word (h mod 64), bit 31 - (h / 64), so that a
// left shift by h / 64 brings it to the sign position.
void addSmall(std::uint32_t* tables, std::uint32_t w) {
  for (int k = 0; k < 3; ++k) {
    std::uint32_t h = (w * kSmallHash[k]) >> (32 - kSmallBits);
    tables[64 * k + (h & 63)] |= std::uint32_t{1} << (31 - (h >> 6));
  }
}

// 1 when the window's bit is set: a number, so that several probes combine without branches.
inline std::uint32_t inFilter(const std::uint32_t* f, unsigned bits, std::uint32_t w) {
  std::uint32_t h = hash4(w, bits);
  return (f[h >> 5] >> (h & 31)) & 1;
}

// The first multiple of the stride at or after `from`: windows are probed at multiples of the
// stride counted from the start of the text, whatever the blocks.
inline std::size_t firstProbe(std::size_t from, std::size_t stride) {
  return (from + stride - 1) / stride * stride;
}

bool holdsBulletByte(std::string_view v) {
  return v.find_first_of(kBullets) != v.npos;
}

// The filters below add to `out` every probed window position q in [from, to) whose window
// may belong to a value; a window needs q + 4 <= n.

void filterScalar(const std::uint32_t* f, unsigned bits, std::size_t s, const char* p,
                  std::size_t n, std::size_t from, std::size_t to, std::vector<std::size_t>& out) {
  if (n < 4) return;
  to = std::min(to, n - 3);
  std::size_t q = firstProbe(from, s);
  // Four independent probes per round keep the loads and multiplies in flight together.
  for (; q + 3 * s < to; q += 4 * s) {
    std::uint32_t w0 = load4(p + q), w1 = load4(p + q + s), w2 = load4(p + q + 2 * s),
                  w3 = load4(p + q + 3 * s);
    if ((inFilter(f, bits, w0) | inFilter(f, bits, w1) | inFilter(f, bits, w2) |
         inFilter(f, bits, w3)) != 0) [[unlikely]] {
      for (std::size_t k = 0; k < 4; ++k)
        if (inFilter(f, bits, load4(p + q + k * s))) out.push_back(q + k * s);
    }
  }
  for (; q < to; q += s)
    if (inFilter(f, bits, load4(p + q))) [[unlikely]]
      out.push_back(q);
}

#if defined(__x86_64__)

// Text not in cache yet is asked for a page ahead of the scan: the processor's own prefetching
// stops at page boundaries and keeps too few lines in flight while the scan computes.
constexpr std::size_t kAhead = 4096;

// Eight windows per round at stride 4 or 8: hash them with one multiply, look their bits up
// with one gather, and branch once on the mask of hits.
template <std::size_t S>
__attribute__((target("avx2"))) void filterAvx2(const std::uint32_t* f, unsigned bits,
                                                const char* p, std::size_t n, std::size_t from,
                                                std::size_t to, std::vector<std::size_t>& out) {
  static_assert(S == 4 || S == 8);
  constexpr std::size_t kSpan = 8 * S;
  const __m256i mul = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
  const __m256i low5 = _mm256_set1_epi32(31);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(32 - bits));
  const int* table = reinterpret_cast<const int*>(f);
  std::size_t q = firstProbe(from, S);
  for (; q + kSpan <= n && q + kSpan - S < to; q += kSpan) {
    _mm_prefetch(p + q + kAhead, _MM_HINT_T0);
    __m256i w;
    if constexpr (S == 4) {
      w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q));
    } else {
      // The low 4 bytes of every 8: the even 32-bit lanes of two loads, back in text order.
      __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(p + q));
      __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(p + q + 32));
      w = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), 0xD8);
    }
    __m256i h = _mm256_srl_epi32(_mm256_mullo_epi32(w, mul), shift);
    __m256i g = _mm256_i32gather_epi32(table, _mm256_srli_epi32(h, 5), 4);
    // Move each window's bit to the sign position, where movemask reads it.
    __m256i bit = _mm256_sllv_epi32(g, _mm256_andnot_si256(h, low5));
    auto m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(bit)));
    for (; m != 0; m &= m - 1)
      [[unlikely]] out.push_back(q + S * static_cast<std::size_t>(std::countr_zero(m)));
  }
  filterScalar(f, bits, S, p, n, q, to, out);
}

// Every position of the text, 32 at a time, for a few short values: each of the first three
// bytes of a position is looked up by its low and its high half in tables that give the
// values (in eight groups) having that byte there; a position passes when some group has all
// three, and then when its window is in the filter.
__attribute__((target("avx2"))) void filterNibbles(const std::uint8_t* tables,
                                                   const std::uint32_t* f, unsigned bits,
                                                   const char* p, std::size_t n, std::size_t from,
                                                   std::size_t to, std::vector<std::size_t>& out) {
  __m256i lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 32 * k)));
    hi[k] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 32 * k + 16)));
  }
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  std::size_t q = from;
  // The loads reach 2 bytes past the 32 positions, and a window 3 bytes past its position.
  for (; q + 35 <= n && q + 32 <= to; q += 32) {
    __m256i acc = _mm256_set1_epi8(-1);
    for (int k = 0; k < 3; ++k) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q + k));
      __m256i l = _mm256_shuffle_epi8(lo[k], _mm256_and_si256(v, low4));
      __m256i h = _mm256_shuffle_epi8(hi[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), low4));
      acc = _mm256_and_si256(acc, _mm256_and_si256(l, h));
    }
    auto m = ~static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, _mm256_setzero_si256())));
    for (; m != 0; m &= m - 1) [[unlikely]] {
        std::size_t at = q + static_cast<std::size_t>(std::countr_zero(m));
        if (inFilter(f, bits, load4(p + at))) out.push_back(at);
      }
  }
  filterScalar(f, bits, 1, p, n, q, to, out);
}

// One small filter of the 512-bit scan held in two register pairs, with its hash multiplier.
struct SmallFilter {
  __m512i mul, lo0, hi0, lo1, hi1;
};

// Each window's bit of one small filter moved to the sign position. Of the top 11 bits of the
// hash, the permutes take the low 5 to pick the word in each pair, the next bit picks the pair
// and the high 5 are the shift.
__attribute__((target("avx512f"), always_inline)) inline __m512i smallSign(const SmallFilter& f,
                                                                           __m512i w) {
  __m512i h = _mm512_mullo_epi32(w, f.mul);
  __m512i i = _mm512_srli_epi32(h, 32 - kSmallBits);
  __mmask16 pair1 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(32));
  __m512i word = _mm512_mask_blend_epi32(pair1, _mm512_permutex2var_epi32(f.lo0, i, f.hi0),
                                         _mm512_permutex2var_epi32(f.lo1, i, f.hi1));
  return _mm512_sllv_epi32(word, _mm512_srli_epi32(h, 32 - kSmallBits + 6));
}

// The windows among the sixteen at p, p + S, ... that pass all three small filters, from the
// text loaded at p (and p + 64 at stride 8).
template <std::size_t S>
__attribute__((target("avx512f"), always_inline)) inline __mmask16 smallRound(const SmallFilter* f,
                                                                              __m512i a,
                                                                              __m512i b) {
  __m512i w = a;
  if constexpr (S == 8) {
    // The low 4 bytes of every 8: the even 32-bit lanes of the two loads.
    const __m512i even =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    w = _mm512_permutex2var_epi32(a, even, b);
  }
  __m512i all = _mm512_ternarylogic_epi32(smallSign(f[0], w), smallSign(f[1], w),
                                          smallSign(f[2], w), 0x80);  // a & b & c
  return _mm512_cmplt_epi32_mask(all, _mm512_setzero_si512());
}

// Sixteen windows per round without a gather, which is slow on some processors: three
// 2048-bit filters held in registers, each indexed by the top 11 bits of its own multiplicative
// hash, a window passing when it is in all three. The few that pass are checked against the
// large filter before they count as candidates. With `dst` set, the text the rounds load is
// also stored there (text position `from` at dst), which spares the output a second pass over
// the text; returns the end of the text so stored.
template <std::size_t S>
__attribute__((target("avx512f"))) std::size_t filterAvx512(
    const std::uint32_t* filter, unsigned bits, const std::uint32_t* tables, const char* p,
    std::size_t n, std::size_t from, std::size_t to, std::vector<std::size_t>& out, char* dst) {
  static_assert(S == 4 || S == 8);
  constexpr std::size_t kSpan = 16 * S;  // bytes per round
  constexpr std::size_t kLoads = kSpan / 64;
  SmallFilter f[3];
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t* t = tables + 64 * k;
    f[k] = {_mm512_set1_epi32(static_cast<int>(kSmallHash[k])), _mm512_loadu_si512(t),
            _mm512_loadu_si512(t + 16), _mm512_loadu_si512(t + 32), _mm512_loadu_si512(t + 48)};
  }
  auto add = [&](std::size_t q, unsigned m) {
    for (; m != 0; m &= m - 1) {
      std::size_t at = q + S * static_cast<std::size_t>(std::countr_zero(m));
      if (inFilter(filter, bits, load4(p + at))) out.push_back(at);
    }
  };
  std::size_t q = firstProbe(from, S);
  if (dst && q != from) dst = nullptr;
  const std::size_t end = std::min(n, to);
  // Four rounds per branch, which lets the loads of several rounds wait for memory together.
  constexpr std::size_t kRounds = 4;
  for (; q + kRounds * kSpan <= end; q += kRounds * kSpan) {
    __m512i v[kRounds * kLoads];
    for (std::size_t i = 0; i < kRounds * kLoads; ++i)
      _mm_prefetch(p + q + kAhead + 64 * i, _MM_HINT_T0);
    for (std::size_t i = 0; i < kRounds * kLoads; ++i) v[i] = _mm512_loadu_si512(p + q + 64 * i);
    if (dst)
      for (std::size_t i = 0; i < kRounds * kLoads; ++i)
        _mm512_storeu_si512(dst + (q - from) + 64 * i, v[i]);
    __mmask16 m[kRounds];
    unsigned any = 0;
    for (std::size_t r = 0; r < kRounds; ++r) {
      m[r] = smallRound<S>(f, v[r * kLoads], v[r * kLoads + kLoads - 1]);
      any |= m[r];
    }
    if (any != 0) [[unlikely]] {
      for (std::size_t r = 0; r < kRounds; ++r) add(q + r * kSpan, m[r]);
    }
  }
  for (; q + kSpan <= end; q += kSpan) {
    __m512i a = _mm512_loadu_si512(p + q), b = a;
    if constexpr (S == 8) b = _mm512_loadu_si512(p + q + 64);
    if (dst) {
      _mm512_storeu_si512(dst + (q - from), a);
      if constexpr (S == 8) _mm512_storeu_si512(dst + (q - from) + 64, b);
    }
    add(q, smallRound<S>(f, a, b));
  }
  filterScalar(filter, bits, S, p, n, q, to, out);
  return dst ? q : from;
}

#endif

// Output under construction: out[0, len) is the masked text of the original up to `written`,
// and the original's [written, ahead) already follows it in out, as long as nothing between is
// replaced. Before anything is replaced, a lazy writer keeps nothing.
class Writer {
 public:
  Writer(std::string_view text, bool always) : text_(text) {
    if (always) start();
  }

  bool started() const { return started_; }
  // Starts writing; before that nothing is replaced and nothing needs copying.
  void start() {
    if (started_) return;
    started_ = true;
    room(text_.size() + kBullets.size());
  }
  // Where the original from `at` on goes, with room for its bytes up to `to`; null when not
  // writing yet. Text stored there becomes output through `stored`.
  char* place(std::size_t at, std::size_t to) {
    if (!started_) return nullptr;
    copy(at);
    room(to - written_);
    return out_.data() + len_ + (at - written_);
  }
  // The original from the last place() to `end` has been stored there.
  void stored(std::size_t end) { ahead_ = std::max(ahead_, end); }
  // The original up to `to` is final.
  void copyTo(std::size_t to) {
    if (!started_ || to <= written_) return;
    copy(to);
    len_ += to - written_;
    written_ = to;
  }
  void replace(std::size_t begin, std::size_t end) {
    start();
    copyTo(begin);
    room(kBullets.size());
    std::memcpy(out_.data() + len_, kBullets.data(), kBullets.size());
    len_ += kBullets.size();
    written_ = ahead_ = end;
  }
  std::string take() {
    copyTo(text_.size());
    out_.resize(len_);
    return std::move(out_);
  }

 private:
  // Stores the original's [ahead, to) after [written, ahead).
  void copy(std::size_t to) {
    if (to <= ahead_) return;
    ahead_ = std::max(ahead_, written_);
    room(to - written_);
    std::memcpy(out_.data() + len_ + (ahead_ - written_), text_.data() + ahead_, to - ahead_);
    ahead_ = to;
  }
  // Room for `more` bytes after the final ones. The bytes past them are written before they
  // are read, so the string grows without filling them.
  void room(std::size_t more) {
    const std::size_t need = len_ + more, had = out_.size();
    if (need <= had) return;
    out_.resize(len_ + (ahead_ - written_));
    // The size is returned from what is known here: the library given to us passes the
    // buffer's capacity rather than the size asked for.
    const std::size_t size = std::max(need, had + had / 2);
    out_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  }

  std::string_view text_;
  std::string out_;
  std::size_t len_ = 0, written_ = 0, ahead_ = 0;
  bool started_ = false;
};

}  // namespace

bool Masker::supported(Scan scan) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  switch (scan) {
    case Scan::scalar:
      return true;
    case Scan::avx2:
      return __builtin_cpu_supports("avx2");
    case Scan::avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return scan == Scan::scalar;
#endif
}

Masker::Scan Masker::best() {
  static const Scan b = supported(Scan::avx512) ? Scan::avx512
                        : supported(Scan::avx2) ? Scan::avx2
                                                : Scan::scalar;
  return b;
}

Masker::Masker(std::vector<std::string> values) : Masker(std::move(values), best()) {}

Masker::Masker(std::vector<std::string> values, Scan scan) {
  scan_ = supported(scan) ? scan : Scan::scalar;
  std::erase_if(values, [](const std::string& v) { return v.size() < 4; });
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A value repeated later finds nothing the first one left, unless it can match across the
  // bullets that replaced the first one.
  std::unordered_set<std::string_view> seen;
  for (const std::string& v : values)
    if (seen.insert(v).second || holdsBulletByte(v)) values_.push_back(v);
  if (values_.empty()) return;

  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    if (holdsBulletByte(values_[i])) lastJoiner_ = i;
    if (lastJoiner_) joinReach_ += values_[i].size() - 1;
  }

  std::vector<std::uint32_t> shorter, longer;
  for (std::uint32_t i = 0; i < values_.size(); ++i)
    (values_[i].size() < kLongValue ? shorter : longer).push_back(i);
  if (!longer.empty()) addLane(longer, false);
  if (!shorter.empty()) addLane(shorter, scan_ != Scan::scalar);
}

void Masker::addLane(const std::vector<std::uint32_t>& values, bool nibbles) {
  // Every occurrence of a value covers its first m bytes (m the shortest length), and of any s
  // consecutive positions exactly one is a multiple of s: probing the 4-byte windows at a
  // stride s <= m - 3 meets each occurrence at exactly one of its windows at offsets 0 .. s-1.
  // The wide routines probe at stride 8 or 4, which their registers split into without
  // shuffles; a stride of 1 or 2 runs the stride-4 routine once per offset. Short values on a
  // wide scan are looked for at every position by their first bytes instead.
  std::size_t m = values_[values.front()].size();
  for (std::uint32_t i : values) m = std::min(m, values_[i].size());
  Lane l;
  const std::size_t s = m - 3;
  if (scan_ == Scan::scalar) {
    l.stride = std::min(s, kMaxScalarStride);
  } else if (nibbles) {
    l.stride = 1;
    l.nibbles = true;
  } else {
    l.stride = s >= 8 ? 8 : s >= 4 ? 4 : s >= 2 ? 2 : 1;
    l.kernel = std::max<std::size_t>(l.stride, 4);
  }
  for (std::uint32_t i : values)
    for (std::uint32_t o = 0; o < l.stride; ++o)
      l.windows.push_back({load4(values_[i].data() + o), i, o});
  l.bits = kMinFilterBits;
  while (l.bits < kMaxFilterBits && (std::size_t{1} << l.bits) < 64 * l.windows.size()) ++l.bits;
  l.filter.assign((std::size_t{1} << l.bits) / 32, 0);
  l.small = !l.nibbles && scan_ == Scan::avx512 && l.windows.size() <= kMaxSmallWindows;
  if (l.small) l.tables.assign(3 * 64, 0);
  for (const Window& w : l.windows) {
    std::uint32_t h = hash4(w.bytes, l.bits);
    l.filter[h >> 5] |= std::uint32_t{1} << (h & 31);
    if (l.small) addSmall(l.tables.data(), w.bytes);
  }
  if (l.nibbles) {
    l.tables.assign(96 / 4, 0);
    auto* t = reinterpret_cast<std::uint8_t*>(l.tables.data());
    for (std::size_t i = 0; i < l.windows.size(); ++i)
      for (int k = 0; k < 3; ++k) {
        auto c = static_cast<std::uint8_t>(l.windows[i].bytes >> (8 * k));
        t[32 * k + (c & 15)] |= static_cast<std::uint8_t>(1u << (i % 8));
        t[32 * k + 16 + (c >> 4)] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
  }
  std::sort(l.windows.begin(), l.windows.end(),
            [](const Window& a, const Window& b) { return a.bytes < b.bytes; });
  reach_ = std::max(reach_, l.stride);
  lanes_.push_back(std::move(l));
}

std::size_t Masker::probe(const Lane& l, std::string_view text, std::size_t from, std::size_t to,
                          std::vector<std::size_t>& candidates, char* dst) const {
  const std::size_t n = text.size();
#if defined(__x86_64__)
  if (l.nibbles) {
    filterNibbles(reinterpret_cast<const std::uint8_t*>(l.tables.data()), l.filter.data(), l.bits,
                  text.data(), n, from, to, candidates);
    return from;
  }
#endif
  if (l.kernel == 0) {
    filterScalar(l.filter.data(), l.bits, l.stride, text.data(), n, from, to, candidates);
    return from;
  }
  std::size_t stored = from;
#if defined(__x86_64__)
  // Pass k probes the positions k, k + kernel, ...: the text seen from k on, at the routine's
  // own stride, its positions moved back by k afterwards.
  for (std::size_t k = 0; k < l.kernel && k < n; k += l.stride) {
    const char* p = text.data() + k;
    const std::size_t pn = n - k, pfrom = from > k ? from - k : 0, pto = to > k ? to - k : 0;
    const std::size_t mark = candidates.size();
    char* pdst = k == 0 && l.stride == l.kernel ? dst : nullptr;
    if (l.small) {
      if (l.kernel == 8)
        stored = filterAvx512<8>(l.filter.data(), l.bits, l.tables.data(), p, pn, pfrom, pto,
                                 candidates, pdst);
      else
        stored = filterAvx512<4>(l.filter.data(), l.bits, l.tables.data(), p, pn, pfrom, pto,
                                 candidates, pdst);
    } else if (l.kernel == 8) {
      filterAvx2<8>(l.filter.data(), l.bits, p, pn, pfrom, pto, candidates);
    } else {
      filterAvx2<4>(l.filter.data(), l.bits, p, pn, pfrom, pto, candidates);
    }
    if (k > 0)
      for (std::size_t i = mark; i < candidates.size(); ++i) candidates[i] += k;
  }
#else
  (void)dst;
#endif
  return stored;
}

std::size_t Masker::find(std::string_view text, std::size_t from, std::size_t to,
                         std::vector<Hit>& hits, std::vector<std::size_t>& candidates,
                         char* dst) const {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t stored = from;
  for (const Lane& l : lanes_) {
    candidates.clear();
    // Only the first lane may store the text: the others read it again.
    std::size_t s = probe(l, text, from, to, candidates, &l == &lanes_.front() ? dst : nullptr);
    if (&l == &lanes_.front()) stored = s;
    for (std::size_t q : candidates) {
      std::uint32_t w = load4(p + q);
      auto lo = std::partition_point(l.windows.begin(), l.windows.end(),
                                     [w](const Window& x) { return x.bytes < w; });
      for (auto it = lo; it != l.windows.end() && it->bytes == w; ++it) {
        if (it->offset > q) continue;
        std::size_t at = q - it->offset;
        const std::string& v = values_[it->value];
        if (at + v.size() <= n && std::memcmp(p + at, v.data(), v.size()) == 0)
          hits.push_back({at, it->value});
      }
    }
  }
  return stored;
}

bool Masker::resolve(std::vector<Hit>& hits, std::vector<Span>& done) const {
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.value != b.value ? a.value < b.value : a.at < b.at;
  });
  // A value without bullet bytes matches the text left by earlier values exactly where it
  // matched the original text clear of the spans they replaced, so all the work happens on the
  // original. A value with bullet bytes after the first replacement may match across bullets.
  if (!hits.empty() && lastJoiner_ && *lastJoiner_ > hits.front().value) return false;
  done.clear();
  std::vector<Span> mine;
  for (auto h = hits.begin(); h != hits.end();) {
    const std::uint32_t i = h->value;
    const std::size_t len = values_[i].size();
    std::size_t from = 0;
    mine.clear();
    for (; h != hits.end() && h->value == i; ++h) {
      if (h->at < from) continue;
      auto next = std::partition_point(done.begin(), done.end(),
                                       [&](const Span& d) { return d.second <= h->at; });
      if (next != done.end() && next->first < h->at + len) continue;
      mine.emplace_back(h->at, h->at + len);
      from = h->at + len;
    }
    std::size_t mid = done.size();
    done.insert(done.end(), mine.begin(), mine.end());
    std::inplace_merge(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(mid), done.end());
  }
  return true;
}

std::string Masker::replaceSequentially(std::string_view text, const std::vector<Hit>& hits) const {
  std::vector<bool> present(values_.size());
  for (const Hit& h : hits) present[h.value] = true;
  std::string out(text);
  bool replaced = false;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const std::string& v = values_[i];
    // A value absent from the original text can only appear across inserted bullets.
    if (!present[i] && !(replaced && holdsBulletByte(v))) continue;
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

std::optional<std::string> Masker::mask(std::string_view text, bool always) const {
  const std::size_t n = text.size();
  Writer w(text, always);
  std::vector<Hit> pending, cluster;
  std::vector<Span> done;
  std::vector<std::size_t> candidates;

  if (lastJoiner_) {
    // Bullets may join up with a value: decide on the whole text at once.
    find(text, 0, n, pending, candidates, nullptr);
    if (!resolve(pending, done)) return replaceSequentially(text, pending);
    for (const auto& [b, e] : done) w.replace(b, e);
  } else {
    const std::size_t s = reach_;
    for (std::size_t b = 0; b < n;) {
      const std::size_t e = std::min(n, b + kBlock);
      if (char* dst = w.place(b, e))
        w.stored(find(text, b, e, pending, candidates, dst));
      else
        find(text, b, e, pending, candidates, nullptr);
      // An occurrence is found by the first probe at or after its start, so every one that
      // starts before `known` has been found.
      const std::size_t known = e == n ? n : e - std::min(e, s - 1);
      std::size_t safe = known;
      if (!pending.empty()) {
        std::sort(pending.begin(), pending.end(),
                  [](const Hit& x, const Hit& y) { return x.at < y.at; });
        // Occurrences overlapping in a chain are decided together, apart from all others; a
        // chain is complete once no occurrence still to be found can reach into it.
        std::size_t i = 0;
        while (i < pending.size()) {
          std::size_t j = i + 1, end = pending[i].at + values_[pending[i].value].size();
          for (; j < pending.size() && pending[j].at < end; ++j)
            end = std::max(end, pending[j].at + values_[pending[j].value].size());
          if (end > known) break;
          cluster.assign(pending.begin() + static_cast<std::ptrdiff_t>(i),
                         pending.begin() + static_cast<std::ptrdiff_t>(j));
          resolve(cluster, done);
          for (const auto& [sb, se] : done) w.replace(sb, se);
          i = j;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
        if (pending.size() > kMaxPending) {
          // A long chain (a value repeated back to back): decide the rest of the text at once
          // rather than walk the chain again after every block.
          find(text, e, n, pending, candidates, nullptr);
          resolve(pending, done);
          for (const auto& [sb, se] : done) w.replace(sb, se);
          break;
        }
        if (!pending.empty()) safe = std::min(safe, pending.front().at);
      }
      w.copyTo(safe);
      b = e;
    }
  }
  if (!w.started()) return std::nullopt;
  return w.take();
}

Masker::Cut Masker::cutBeforeMore(std::string_view text) const {
  const std::size_t n = text.size();
  if (values_.empty()) return {n, n};
  const std::size_t longest = values_.front().size();
  // An occurrence across the cut is the only way the parts can differ from the whole, except
  // for values that join up with bullets: replacements on one side can build an occurrence of
  // those across the cut, reaching at most one value's length further per value. Such values
  // need that much room on both sides of the cut, free of occurrences.
  const std::size_t reach = joinReach_;
  // Occurrences that may still grow with the text to come start after the cut's room.
  const std::size_t margin = reach + longest - 1;
  // Any cut would leave an occurrence that may still grow with the text to come in front of
  // it, whole or in part: more must be read first.
  if (n <= margin) return {0, 0};
  std::vector<Hit> hits;
  std::vector<std::size_t> candidates;
  // A cut at c is clean when no occurrence, widened by the reach, has c strictly inside.
  auto blocks = [&](const Hit& h, std::size_t c) {
    return h.at < c + reach && h.at + values_[h.value].size() + reach > c;
  };
  if (n > margin && n - margin >= n / 2) {
    const std::size_t want = n - margin;
    // Usually nothing lies near the end: look there first.
    const std::size_t near = want > reach + longest ? want - reach - longest : 0;
    find(text, near, n, hits, candidates, nullptr);
    if (std::none_of(hits.begin(), hits.end(), [&](const Hit& h) { return blocks(h, want); }))
      return {want, want};
    // Otherwise find the last gap between the runs of occurrences in the second half.
    const std::size_t low = n / 2 > reach + longest ? n / 2 - reach - longest : 0;
    if (low < near) find(text, low, near, hits, candidates, nullptr);
    std::vector<Span> runs;  // the open intervals no cut may fall into
    runs.reserve(hits.size());
    for (const Hit& h : hits)
      runs.emplace_back(h.at > reach ? h.at - reach : 0, h.at + values_[h.value].size() + reach);
    std::sort(runs.begin(), runs.end());
    std::vector<Span> merged;
    for (const Span& r : runs) {
      if (!merged.empty() && r.first < merged.back().second)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    // The merged runs do not overlap, so the start of the run holding the cut is clean.
    std::size_t c = want;
    for (const Span& r : merged)
      if (r.first < c && c < r.second) c = r.first;
    if (c >= n / 2 && c > 0) return {c, c};
  }
  // No clean cut in the second half. Where the run of occurrences (widened by the reach)
  // holding the cut below begins after the start, the text before that run goes on its own:
  // a lone value longer than half the part ends up at the front of the next one.
  const std::size_t c = n - margin;
  hits.clear();
  find(text, 0, n, hits, candidates, nullptr);
  std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.at < y.at; });
  std::size_t runBegin = 0, runEnd = 0;
  for (const Hit& h : hits) {
    const std::size_t b = h.at > reach ? h.at - reach : 0,
                      e = h.at + values_[h.value].size() + reach;
    if (b >= c) break;
    if (b >= runEnd) runBegin = b;
    runEnd = std::max(runEnd, e);
  }
  if (runEnd <= c) return {c, c};
  if (runBegin > 0) return {runBegin, runBegin};
  // The run fills the part from its start: cut anyway. Every occurrence starting before the
  // cut is whole; blank from the first one across it. With values joining up with bullets,
  // replacements anywhere in the run may reach across the cut: blank all of it.
  if (reach > 0) return {0, c};
  std::size_t blank = c;
  for (const Hit& h : hits)
    if (h.at < c && h.at + values_[h.value].size() > c) blank = std::min(blank, h.at);
  return {blank, c};
}

std::optional<std::string> Masker::changed(std::string_view text) const {
  if (values_.empty()) return std::nullopt;
  return mask(text, false);
}

std::string Masker::operator()(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  return std::move(*mask(text, true));
}

}  // namespace jelbo::testagent
