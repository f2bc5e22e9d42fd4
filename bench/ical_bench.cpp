// Writing a year of weekly collections for three bins: 156 events.
#include <benchmark/benchmark.h>

#include <string>

#include "collection.hpp"
#include "ical.hpp"

namespace kerbday {
namespace {

std::shared_ptr<Collections> yearOfCollections() {
  auto list = NewCollections();
  const auto start = DateTime::fromCivil(2019, 1, 7, 7, 0, 0);
  const char* names[] = {"Empty Standard General Waste", "Empty Standard Mixed Recycling",
                         "Empty Standard Garden Waste"};
  // Added newest first, so the first EmitICal has real sorting to do.
  for (int week = 51; week >= 0; --week) {
    for (int b = 0; b < 3; ++b) {
      list->Add({std::to_string(100000 + week * 3 + b), start.addSeconds(week * 7 * 86400 + b * 3600),
                 Bin{static_cast<std::uint8_t>(b + 1)}, names[b],
                 "Please put the bin at the gate by 7am on the day of collection"});
    }
  }
  return list;
}

// Counts the bytes and drops them, as a socket would take them.
class DiscardWriter : public Writer {
 public:
  std::pair<std::size_t, Error> Write(std::string_view bytes) override {
    total += bytes.size();
    return {bytes.size(), Error()};
  }
  std::size_t total = 0;
};

void BM_EncodeICal(benchmark::State& state) {
  const auto cal = yearOfCollections()->EmitICal();
  std::size_t bytes = 0;
  for (auto _ : state) {
    DiscardWriter sink;
    encodeICal(sink, *cal);
    bytes += sink.total;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeICal);

void BM_EmitICal(benchmark::State& state) {
  auto list = yearOfCollections();
  for (auto _ : state) benchmark::DoNotOptimize(list->EmitICal());
}
BENCHMARK(BM_EmitICal);

// What a feed request does with a cached, already sorted list.
void BM_EmitAndEncodeICal(benchmark::State& state) {
  auto list = yearOfCollections();
  for (auto _ : state) {
    DiscardWriter sink;
    encodeICal(sink, *list->EmitICal());
    benchmark::DoNotOptimize(sink.total);
  }
}
BENCHMARK(BM_EmitAndEncodeICal);

}  // namespace
}  // namespace kerbday

BENCHMARK_MAIN();
