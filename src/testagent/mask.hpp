// Masking of secret values in text that leaves the agent. Every value of 4 bytes or more is
// replaced by bullets, longest value first, each value everywhere in the text left by the
// values before it. The text is scanned once for all values together, block by block, and the
// output is written as the scan goes; only the values that occur are replaced, so output
// without secrets costs little more than copying it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jelbo::testagent {

class Masker {
 public:
  // How the text is searched for candidate windows. Every kind gives the same result; the wide
  // ones need the processor's vector extensions.
  enum class Scan { scalar, avx2, avx512 };

  // Masks with the fastest scan this processor supports.
  explicit Masker(std::vector<std::string> values);
  // Masks with the given scan (tests compare the kinds); an unsupported scan falls back to the
  // scalar scan.
  Masker(std::vector<std::string> values, Scan scan);

  // The fastest supported scan, and whether a scan runs on this processor.
  static Scan best();
  static bool supported(Scan scan);

  // The masked text.
  std::string operator()(std::string_view text) const;
  // The masked text, or nothing when masking leaves `text` as it is.
  std::optional<std::string> changed(std::string_view text) const;
  bool empty() const { return values_.empty(); }

  // Where to cut text that more of the same text will follow, so that masking the parts one
  // by one gives what masking the whole would: the text up to `keep` is masked and written
  // now, the rest waits for what follows. Normally `blank` equals `keep`. When no such place
  // lies in the text (a run of overlapping occurrences from its start to near its end), the
  // cut is made near the end anyway and the text from `blank` to `keep` is written as
  // bullets instead, which breaks every occurrence across the cut. A `keep` of 0 means the
  // text is too short to cut at all (shorter than what a cut must see past it): read more.
  struct Cut {
    std::size_t blank;
    std::size_t keep;
  };
  Cut cutBeforeMore(std::string_view text) const;
  // What a cut must see past it: a part at least twice this long always has a clean cut in
  // its second half, unless occurrences fill that half.
  std::size_t cutRoom() const { return values_.empty() ? 0 : joinReach_ + values_.front().size(); }
  // The scan in use.
  Scan scan() const { return scan_; }

 private:
  struct Hit {
    std::size_t at;
    std::uint32_t value;
  };
  // A 4-byte window of a value and where it lies in that value.
  struct Window {
    std::uint32_t bytes;
    std::uint32_t value;
    std::uint32_t offset;
  };
  using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) of the original text

  // Values probed alike: every window of each at offsets 0 .. stride-1, and the filters
  // passing them. Short values are probed at every byte or two, long ones further apart, each
  // kind in a lane of its own so that the many windows of long values do not crowd the
  // filters of the short ones and the short ones do not slow the probing of the long ones.
  struct Lane {
    std::size_t stride = 1;  // distance between probed windows
    // The wide probing routine's own stride (4 or 8), or 0 for the scalar one; a lane of a
    // shorter stride runs it several times, shifted by the stride.
    std::size_t kernel = 0;
    unsigned bits = 16;  // of the filter
    // The 512-bit scan's register filters, when the windows are few enough for them.
    bool small = false;
    // Short values on a wide scan: every position, through tables of their first bytes.
    bool nibbles = false;
    std::vector<std::uint32_t> filter;  // a bit for every hashed window
    std::vector<std::uint32_t> tables;  // the register filters, or the byte tables
    std::vector<Window> windows;        // sorted by bytes
  };

  void addLane(const std::vector<std::uint32_t>& values, bool nibbles);
  // Masks in one pass; with `always` false nothing is written until something is replaced.
  std::optional<std::string> mask(std::string_view text, bool always) const;
  // Every occurrence of every value whose probed window lies in [from, to), unordered. With
  // `dst` set, the scan may also store the text from `from` on there; returns where what it
  // stored ends.
  std::size_t find(std::string_view text, std::size_t from, std::size_t to, std::vector<Hit>& hits,
                   std::vector<std::size_t>& candidates, char* dst) const;
  // The probed positions in [from, to) whose windows pass the lane's filters.
  std::size_t probe(const Lane& lane, std::string_view text, std::size_t from, std::size_t to,
                    std::vector<std::size_t>& candidates, char* dst) const;
  // The spans replaced for these occurrences; false when a value may join up with bullets.
  bool resolve(std::vector<Hit>& hits, std::vector<Span>& done) const;
  // Value after value over the whole text; for values whose bytes can join up with bullets.
  std::string replaceSequentially(std::string_view text, const std::vector<Hit>& hits) const;

  std::vector<std::string> values_;  // longest first
  // The last value holding a byte of the bullet character: such a value may match across
  // bullets inserted before it.
  std::optional<std::uint32_t> lastJoiner_;
  // How far replacements can build occurrences of such values beyond the occurrences in the
  // original text: each value from the first such one on, in its turn, reaches less than its
  // length past the bullets before it. 0 without such values.
  std::size_t joinReach_ = 0;
  Scan scan_ = Scan::scalar;
  std::vector<Lane> lanes_;
  // The largest stride of the lanes: every occurrence is found by a probe less than this far
  // after its start.
  std::size_t reach_ = 1;
};

}  // namespace jelbo::testagent
