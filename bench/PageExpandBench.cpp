// Cost per byte of expanding generated pages of 10 KB, 100 KB and 1 MB:
//   Plain/N: HTML with comments, @name tokens and ordinary tags, 50 parameters, no built-in tags;
//   WithIf/N: the same with one IF element per 500 bytes.
// The "ns/byte" counter should stay flat across sizes for Plain.
#include <benchmark/benchmark.h>

#include <string>

#include "pages/ScenaryParser.h"

using namespace tessera;

namespace {

std::string MakePage(std::size_t size, bool withIf) {
  std::string page = "<html><head><title>@p0</title></head><body>\r\n";
  std::size_t nextIf = 500;
  for (int row = 0; page.size() < size; ++row) {
    const std::string n = std::to_string(row % 50);
    page += "<div class=\"row\"><!-- row " + n + " --><span>@p" + n +
            "</span> some text around the value <a href=\"/item?id=@p" + std::to_string((row + 7) % 50) +
            "\">link</a> <b>bold</b></div>\r\n";
    if (withIf && page.size() >= nextIf) {
      page += "<if flag=\"@p" + n + "\" value=\"v" + n + "\">shown @p1 <i>x</i></if>\r\n";
      nextIf += 500;
    }
  }
  return page + "</body></html>\r\n";
}

void Expand(benchmark::State& state, bool withIf) {
  const std::string page = MakePage(static_cast<std::size_t>(state.range(0)), withIf);
  TParamList params;
  for (int i = 0; i < 50; ++i) params.Append("p" + std::to_string(i) + "=v" + std::to_string(i));
  const TPageRun run;
  for (auto _ : state) {
    TParamList global, pageParams = params;
    TPageRequest request{TRequestRecord::None(), run, ""};
    TPageContext ctx{global, pageParams, request};
    benchmark::DoNotOptimize(ExpandPage("bench.thtml", page, ctx));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  // bytes * 1e-9 per second, inverted: nanoseconds per byte.
  state.counters["ns/byte"] = benchmark::Counter(
      static_cast<double>(state.iterations() * page.size()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Plain(benchmark::State& state) { Expand(state, false); }
void WithIf(benchmark::State& state) { Expand(state, true); }

}  // namespace

BENCHMARK(Plain)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(WithIf)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
