// The job-list parser against the HTML parser's bare parse of the same bytes.
// The parser's own work (the selector walks, the row steps, the list) should
// add at most half again to what the tree construction costs.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "server.hpp"

namespace kerbday {
namespace {

class DiscardLogger : public Logger {
 public:
  void logv(LogLevel, const Context&, std::string_view, std::span<const FormatArg>) override {}
};

std::string fixture(const std::string& name) {
  std::ifstream f(std::string(KERBDAY_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

// The realistic page grown to rows job rows: its rows repeated in turn, each
// renumbered for its new position and given an Id of its own.
std::string bigPage(int rows) {
  const std::string page = fixture("joblist-realistic.html");
  const std::string rowStart = "                    <tr class=\"data-row";
  std::size_t first = page.find(rowStart);
  std::size_t end = page.find("                </tbody>");
  std::vector<std::string> templates;
  for (std::size_t p = first; p < end;) {
    std::size_t next = page.find(rowStart, p + 1);
    if (next == std::string::npos || next > end) next = end;
    templates.push_back(page.substr(p, next - p));
    p = next;
  }
  std::string out = page.substr(0, first);
  for (int n = 0; n < rows; ++n) {
    std::size_t k = static_cast<std::size_t>(n) % templates.size();
    std::string row = templates[k];
    replaceAll(row, "[" + std::to_string(k) + "]", "[" + std::to_string(n) + "]");
    replaceAll(row, "_" + std::to_string(k) + "__", "_" + std::to_string(n) + "__");
    std::size_t id = row.find(".Id\" type=\"hidden\" value=\"") + 26;
    row.replace(id, row.find('"', id) - id, std::to_string(90000000 + n));
    out += row;
  }
  return out + page.substr(end);
}

GumboOptions sameOptions() {
  GumboOptions o = kGumboDefaultOptions;
  o.max_errors = 0;  // as the HTML facility parses
  return o;
}

void bareParse(benchmark::State& state, const std::string& page, GumboOptions o) {
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&o, page.data(), page.size());
    benchmark::DoNotOptimize(out->root);
    gumbo_destroy_output(&o, out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void parseCollections(benchmark::State& state, const std::string& page, std::int64_t rows) {
  server s;
  s.Logger = std::make_unique<DiscardLogger>();
  for (auto _ : state) {
    StringReader r(page);
    auto [list, err] = s.parseCollections(Context(), r);
    if (err || list->Len() != rows) state.SkipWithError("unexpected parse result");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

const std::string& page1000() {
  static const std::string p = bigPage(1000);
  return p;
}

// levels job rows, each inside a table in a cell of the one before, with
// no fields: the parse should stay linear in the page, as gumbo's is.
std::string nestedRows(int levels) {
  std::string p = "<table class=\"full-job-list-for-posting\">";
  for (int i = 0; i < levels; ++i) p += "<tr class=\"data-row\"><td><table>";
  return p + "</table>";
}

// 2^pairs Ids of 16 * pairs octets that share one std::hash<std::string>
// value in libstdc++, whose hash takes the octets 8 at a time as
// h = (h ^ mix(block)) * mul: flipping the top bit of mix() in two blocks
// in a row cancels out whatever h was. None of the Ids holds an octet the
// page would have to escape (a quote, "&", CR or NUL).
std::vector<std::string> idsOfOneHash(int pairs) {
  using u64 = std::uint64_t;
  constexpr u64 mul = (u64{0xc6a4a793} << 32) + 0x5bd1e995;
  u64 inverse = mul;
  for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
  auto block = [&](u64 mixed) {  // the block that mix() takes to mixed
    u64 v = mixed * inverse;
    return (v ^ (v >> 47)) * inverse;
  };
  auto plain = [](u64 b) {
    for (int i = 0; i < 8; ++i) {
      const auto c = static_cast<unsigned char>(b >> (8 * i));
      if (c == '"' || c == '&' || c == '\r' || c == 0) return false;
    }
    return true;
  };
  std::mt19937_64 rng(42);
  constexpr u64 top = u64{1} << 63;
  std::vector<std::string> halves[2];
  while (static_cast<int>(halves[0].size()) < pairs) {
    const u64 m1 = rng(), m2 = rng();
    const u64 blocks[4] = {block(m1), block(m2), block(m1 ^ top), block(m2 ^ top)};
    if (!plain(blocks[0]) || !plain(blocks[1]) || !plain(blocks[2]) || !plain(blocks[3])) continue;
    for (int k = 0; k < 2; ++k) {
      std::string s(16, '\0');
      std::memcpy(s.data(), &blocks[2 * k], 16);
      halves[k].push_back(std::move(s));
    }
  }
  std::vector<std::string> ids;
  for (u64 m = 0; m < (u64{1} << pairs); ++m) {
    std::string id;
    for (int i = 0; i < pairs; ++i) id += halves[m >> i & 1][static_cast<std::size_t>(i)];
    ids.push_back(std::move(id));
  }
  return ids;
}

// One job row per Id, each with its Id field alone.
std::string rowsWithIds(const std::vector<std::string>& ids) {
  std::string p = "<table class=\"full-job-list-for-posting\">";
  for (std::size_t n = 0; n < ids.size(); ++n)
    p += "<tr class=data-row><td><input type=hidden name=BartecSimplifiedJobList[" +
         std::to_string(n) + "].Id value=\"" + ids[n] + "\"></tr>";
  return p + "</table>";
}

// Rows whose Ids share one hash value against rows of as many Ids as long
// that do not: a page may not make the de-duplication cost the square of it.
void BM_ParseCollectionsIdsOfOneHash(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  parseCollections(state, rowsWithIds(idsOfOneHash(pairs)), std::int64_t{1} << pairs);
}
void BM_ParseCollectionsIdsOfManyHashes(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  std::vector<std::string> ids = idsOfOneHash(pairs);
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const std::string number = std::to_string(n);
    ids[n].replace(0, number.size(), number);
  }
  parseCollections(state, rowsWithIds(ids), std::int64_t{1} << pairs);
}

void BM_GumboNestedRows(benchmark::State& state) {
  bareParse(state, nestedRows(static_cast<int>(state.range(0))), sameOptions());
}
void BM_ParseCollectionsNestedRows(benchmark::State& state) {
  parseCollections(state, nestedRows(static_cast<int>(state.range(0))), 1);
}

void BM_Gumbo1000(benchmark::State& state) { bareParse(state, page1000(), sameOptions()); }
void BM_GumboDefaultOptions1000(benchmark::State& state) {
  bareParse(state, page1000(), kGumboDefaultOptions);
}
void BM_ParseCollections1000(benchmark::State& state) { parseCollections(state, page1000(), 1000); }
void BM_ParseCollections12(benchmark::State& state) {
  static const std::string p = fixture("joblist-12.html");
  parseCollections(state, p, 12);
}
void BM_ParseCollections156(benchmark::State& state) {
  static const std::string p = fixture("joblist-156.html");
  parseCollections(state, p, 156);
}

BENCHMARK(BM_Gumbo1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboDefaultOptions1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCollections1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCollections12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseCollections156)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GumboNestedRows)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCollectionsNestedRows)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCollectionsIdsOfOneHash)->Arg(12)->Arg(14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCollectionsIdsOfManyHashes)->Arg(12)->Arg(14)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kerbday

BENCHMARK_MAIN();
