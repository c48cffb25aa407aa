// Masking 20 secret values in command output against plain copying of the same text.
#include <benchmark/benchmark.h>

#include <random>

#include "testagent/config.hpp"

namespace {

std::string sampleText() {
  // Log-like text: words, numbers and paths, 64 KiB per piece as the output pump reads it.
  std::mt19937 rng(7);
  const char* words[] = {
      "PASS",     "ok",  "test",   "github.com/acme/shop", "0.013s", "=== RUN", "TestCheckout",
      "expected", "got", "error:", "/src/app/main.go:42"};
  std::string s;
  while (s.size() < 64 * 1024) {
    s += words[rng() % std::size(words)];
    s += rng() % 8 == 0 ? '\n' : ' ';
  }
  return s;
}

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

void BM_PlainCopy(benchmark::State& st) {
  std::string text = sampleText();
  for (auto _ : st) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_PlainCopy);

void BM_Mask20Secrets(benchmark::State& st) {
  std::string text = sampleText();
  jelbo::testagent::Masker mask(secrets());
  for (auto _ : st) {
    std::string out = mask(text);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_Mask20Secrets);

}  // namespace

BENCHMARK_MAIN();
