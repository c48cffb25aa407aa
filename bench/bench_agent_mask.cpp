// Masking 20 secret values in command output against plain copying of the same text, the way
// the output pump sees it: pieces of 64 KiB, each masked into a fresh text. Two residencies:
// one piece that stays in cache (the pump's buffer just filled from the pipe), and a 256 MB
// stream walked piece by piece from memory. The text holds three secrets per piece. The ratio
// lines at the end are masking throughput over copying throughput; on a shared machine run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true for steadier ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "testagent/mask.hpp"

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kStream = std::size_t{256} << 20;

std::vector<std::string> secrets() {
  std::mt19937 rng(11);
  std::vector<std::string> out;
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < 20; ++i) {
    std::string v;
    for (int k = 0, n = 12 + i * 2; k < n; ++k) v += alphabet[rng() % (sizeof alphabet - 1)];
    out.push_back(v);
  }
  return out;
}

// Test-log-like text: words, numbers and paths, with three secrets in every 64 KiB.
std::string sampleText(std::size_t size) {
  std::mt19937 rng(7);
  const char* words[] = {
      "PASS",     "ok",  "test",   "github.com/acme/shop", "0.013s", "=== RUN", "TestCheckout",
      "expected", "got", "error:", "/src/app/main.go:42"};
  auto values = secrets();
  std::string s;
  s.reserve(size + 256);
  std::size_t nextSecret = kPiece / 4;
  while (s.size() < size) {
    if (s.size() >= nextSecret) {
      s += values[rng() % values.size()];
      s += ' ';
      nextSecret += kPiece / 3;
    }
    s += words[rng() % std::size(words)];
    s += rng() % 8 == 0 ? '\n' : ' ';
  }
  s.resize(size);
  return s;
}

const std::string& inCacheText() {
  static const std::string text = sampleText(kPiece);
  return text;
}

const std::string& streamText() {
  static const std::string text = sampleText(kStream);
  return text;
}

using Scan = jelbo::testagent::Masker::Scan;

// The masker with the fastest scan this processor has, or with a given one.
const jelbo::testagent::Masker& masker(Scan scan = jelbo::testagent::Masker::best()) {
  static const jelbo::testagent::Masker kinds[] = {
      {secrets(), Scan::scalar}, {secrets(), Scan::avx2}, {secrets(), Scan::avx512}};
  return kinds[static_cast<int>(scan)];
}

template <class F>
void overPieces(benchmark::State& st, const std::string& text, F f) {
  for (auto _ : st) {
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      std::string out = f(std::string_view(text).substr(at, kPiece));
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

std::string copyOf(std::string_view piece) {
  return std::string(piece);
}

// Masking as it was first written: one search per value over the whole text.
std::string onePassPerValue(std::string_view text) {
  static const std::vector<std::string> values = [] {
    auto v = secrets();
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    return v;
  }();
  std::string out(text);
  for (const auto& v : values) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(v, from)) != out.npos; from = at + v.size())
      next.append(out, from, at - from).append("\u2022\u2022\u2022\u2022");
    if (from == 0) continue;
    out = next.append(out, from);
  }
  return out;
}

void BM_Copy_InCache(benchmark::State& st) {
  overPieces(st, inCacheText(), copyOf);
}
void BM_Mask_InCache(benchmark::State& st) {
  overPieces(st, inCacheText(), [](std::string_view p) { return masker()(p); });
}
void BM_MaskOnePassPerValue_InCache(benchmark::State& st) {
  overPieces(st, inCacheText(), onePassPerValue);
}
void BM_Copy_Stream(benchmark::State& st) {
  overPieces(st, streamText(), copyOf);
}
void BM_Mask_Stream(benchmark::State& st) {
  overPieces(st, streamText(), [](std::string_view p) { return masker()(p); });
}
// The log shipper's call: a copy only when something is replaced (here every piece has one).
std::string changedOrCopy(std::string_view p) {
  auto c = masker().changed(p);
  return c ? std::move(*c) : std::string(p);
}
void BM_MaskChanged_InCache(benchmark::State& st) {
  overPieces(st, inCacheText(), changedOrCopy);
}
void BM_MaskChanged_Stream(benchmark::State& st) {
  overPieces(st, streamText(), changedOrCopy);
}
// Each narrower scan, which other processors fall back to.
template <Scan scan>
void BM_MaskScan_InCache(benchmark::State& st) {
  if (!jelbo::testagent::Masker::supported(scan)) return st.SkipWithError("not supported here");
  overPieces(st, inCacheText(), [](std::string_view p) { return masker(scan)(p); });
}
template <Scan scan>
void BM_MaskScan_Stream(benchmark::State& st) {
  if (!jelbo::testagent::Masker::supported(scan)) return st.SkipWithError("not supported here");
  overPieces(st, streamText(), [](std::string_view p) { return masker(scan)(p); });
}
// Masking and copying taking turns piece by piece, so that both see the same memory bandwidth
// while the host's share of it drifts. Each walks its own half of the stream (the halves
// swapped on every walk), so neither finds pieces the other has just brought into cache.
void BM_Interleaved_Stream(benchmark::State& st) {
  const std::string_view text = streamText();
  const std::size_t half = text.size() / 2;
  double seconds[2] = {0, 0};  // copying, masking
  std::size_t walk = 0;
  for (auto _ : st) {
    for (std::size_t at = 0; at < half; at += kPiece) {
      for (int kind = 0; kind < 2; ++kind) {
        std::string_view piece = text.substr((kind + walk) % 2 * half + at, kPiece);
        auto t0 = std::chrono::steady_clock::now();
        std::string out = kind ? masker()(piece) : copyOf(piece);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        seconds[kind] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
    }
    ++walk;
  }
  st.counters["ratio"] = seconds[0] / seconds[1];
}
BENCHMARK(BM_Interleaved_Stream);

BENCHMARK(BM_Copy_InCache);
BENCHMARK(BM_Mask_InCache);
BENCHMARK(BM_MaskChanged_InCache);
BENCHMARK(BM_MaskOnePassPerValue_InCache);
BENCHMARK(BM_MaskScan_InCache<Scan::scalar>)->Name("BM_MaskScalar_InCache");
BENCHMARK(BM_MaskScan_InCache<Scan::avx2>)->Name("BM_MaskAvx2_InCache");
BENCHMARK(BM_Copy_Stream);
BENCHMARK(BM_Mask_Stream);
BENCHMARK(BM_MaskChanged_Stream);
BENCHMARK(BM_MaskScan_Stream<Scan::scalar>)->Name("BM_MaskScalar_Stream");
BENCHMARK(BM_MaskScan_Stream<Scan::avx2>)->Name("BM_MaskAvx2_Stream");

// Keeps the throughput of every benchmark for the ratio lines: the median when the runs are
// repeated (--benchmark_repetitions), which steadies the ratios on a busy machine.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      std::string name = r.run_name.str();
      if (auto ratio = r.counters.find("ratio"); ratio != r.counters.end())
        if (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median")
          ratios[name] = ratio->second.value;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        medians.insert(name);
      } else if (medians.count(name)) {
        continue;
      }
      rates[name] = it->second.value;
    }
  }
  std::map<std::string, double> rates, ratios;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The text holds what it should: masking must change it.
  if (masker()(inCacheText()) == inCacheText()) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  const char* scanNames[] = {"scalar", "avx2", "avx512"};
  std::printf("Mask uses the %s scan\n", scanNames[static_cast<int>(masker().scan())]);
  for (const char* residency : {"InCache", "Stream"}) {
    for (const char* mask :
         {"Mask", "MaskChanged", "MaskOnePassPerValue", "MaskScalar", "MaskAvx2"}) {
      std::string m = std::string("BM_") + mask + "_" + residency;
      std::string c = std::string("BM_Copy_") + residency;
      if (!rep.rates.count(m) || !rep.rates.count(c)) continue;
      std::printf("%s: %.2f GB/s masking, %.2f GB/s copying, ratio %.2fx (target >= 0.8x)\n",
                  m.c_str() + 3, rep.rates[m] / 1e9, rep.rates[c] / 1e9,
                  rep.rates[m] / rep.rates[c]);
    }
  }
  for (const auto& [name, ratio] : rep.ratios)
    std::printf("%s: masking and copying piece by piece in turns, ratio %.2fx (target >= 0.8x)\n",
                name.c_str() + 3, ratio);
  return 0;
}
