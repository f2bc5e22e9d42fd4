// The HTTP server's per-request work without sockets: parsing a request,
// running a handler and framing its answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/http_server_fuzz.hpp"
#include "platform/sniff.hpp"

namespace {

using kerbday::Request;
using kerbday::ResponseWriter;

void feedLike(ResponseWriter& w, const std::string& body) {
  auto& h = w.Header();
  h.Set("Server", "kerbday/0.2");
  h.Set("Content-Type", "text/calendar");
  h.Set("Charset", "utf-8");
  h.Set("Content-Disposition", "inline");
  h.Set("Filename", "collections.ics");
  w.WriteHeader(200);
  w.Write(body);
}

constexpr char request[] =
    "GET /collections.ics HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench\r\n"
    "Accept: */*\r\n\r\n";

// One keep-alive request per iteration, with bodies of the feed's sizes.
void BM_FeedRequest(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  kerbday::Handler h = [&](ResponseWriter& w, const Request&) { feedLike(w, body); };
  for (auto _ : state) {
    std::string out = kerbday::serveConnectionBytes(request, h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FeedRequest)->Arg(5000)->Arg(60000);

// Sixteen pipelined requests in one read.
void BM_Pipelined16(benchmark::State& state) {
  std::string in;
  for (int i = 0; i < 16; ++i) in += request;
  kerbday::Handler h = [](ResponseWriter& w, const Request&) { w.Write("ok\n"); };
  for (auto _ : state) {
    std::string out = kerbday::serveConnectionBytes(in, h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_Pipelined16);

// One request whose head holds n distinct field lines of 7 bytes ("k0a9:"):
// 148,000 of them make a head of 1.04 MB, just within the byte limit but far
// past the bound on field lines, so that case measures its refusal.
void BM_ManyDistinctFields(benchmark::State& state) {
  std::string in = "GET /x HTTP/1.1\r\nHost: x\r\n";
  constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int64_t i = 0; i < state.range(0); ++i) {
    char name[4];
    for (int64_t d = 3, v = i; d >= 0; --d, v /= 36) name[d] = digits[v % 36];
    in.append(name, 4).append(":\r\n");
  }
  in += "\r\n";
  kerbday::Handler h = [](ResponseWriter& w, const Request&) { w.Write("ok\n"); };
  for (auto _ : state) {
    std::string out = kerbday::serveConnectionBytes(in, h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ManyDistinctFields)->Arg(999)->Arg(148000)->Unit(benchmark::kMillisecond);

// The header map alone, n distinct names added one after another: what a
// handler's fields cost however many there are.
void BM_HeaderMapDistinctNames(benchmark::State& state) {
  constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> names;
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string name(4, ' ');
    for (int64_t d = 3, v = i; d >= 0; --d, v /= 36) name[static_cast<std::size_t>(d)] = digits[v % 36];
    names.push_back(name);
  }
  for (auto _ : state) {
    kerbday::Headers h;
    for (const auto& n : names) h.Add(n, "");
    benchmark::DoNotOptimize(&h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HeaderMapDistinctNames)->Arg(1000)->Arg(148000)->Unit(benchmark::kMillisecond);

// A chunked body of 4 KiB chunk-size lines (long extensions) arriving one
// byte at a time, as a slow client may send it.
void BM_ChunkLinesByteByByte(benchmark::State& state) {
  std::string in = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) in += "1;e=" + std::string(4000, 'x') + "\r\nz\r\n";
  in += "0\r\n\r\n";
  kerbday::Handler h = [](ResponseWriter& w, const Request&) { w.Write("ok\n"); };
  for (auto _ : state) {
    std::string out = kerbday::serveConnectionBytes(in, h, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ChunkLinesByteByByte)->Unit(benchmark::kMillisecond);

void BM_Sniff(benchmark::State& state) {
  const std::string text = "No collection data found\n";
  for (auto _ : state) benchmark::DoNotOptimize(kerbday::detectContentType(text).data());
}
BENCHMARK(BM_Sniff);

}  // namespace

BENCHMARK_MAIN();
