// Speed of the converter: the decoder on a large text, and whole calls of
// the exported function on a typical parameter file (dominated by the
// profile writer's per-key flush to disk).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "paramconv/base64.h"
#include "paramconv/ledgerkin.h"
#include "paramconv/test_support.h"

namespace {

void BM_DecodeBase64(benchmark::State& state) {
  std::string bytes(static_cast<size_t>(state.range(0)), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const std::string text = paramconv::testing::EncodeBase64(bytes, 76);
  for (auto _ : state) {
    benchmark::DoNotOptimize(paramconv::DecodeBase64(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64)->Arg(1 << 20);

void BM_LedgerkinCall(benchmark::State& state) {
  char tmpl[] = "/tmp/hs_ledgerkin_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string dir = tmpl;
  const std::string param = dir + "/param.txt";
  std::ofstream(param, std::ios::binary)
      << paramconv::testing::EncodeBase64(paramconv::testing::Document(), 76);
  for (auto _ : state) {
    if (Ledgerkin(param.c_str(), dir.c_str(), "term.ini") != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LedgerkinCall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
