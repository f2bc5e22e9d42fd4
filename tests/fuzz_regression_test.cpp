// Replays every saved fuzz input (the seed corpus and the crash inputs kept
// under fuzz/regressions) through the same harness bodies the fuzzers run, so
// a fixed crash stays fixed without clang or libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "harnesses.hpp"

namespace kerbday::fuzz {
namespace {

namespace fs = std::filesystem;

struct Harness {
  const char* name;
  void (*body)(Input);
};

void PrintTo(const Harness& h, std::ostream* os) { *os << h.name; }

const Harness kHarnesses[] = {
    {"flag", flagArgs},
    {"duration", durationText},
    {"ical", icalCollections},
    {"router", routerDispatch},
    {"page", pageBytes},
    {"joblist", joblistRows},
    {"logtext", logText},
    {"connection", connectionBytes},
};

std::vector<fs::path> savedInputs(const std::string& harness) {
  std::vector<fs::path> files;
  for (const char* dir : {"corpus", "regressions"}) {
    fs::path d = fs::path(KERBDAY_SOURCE_DIR) / "fuzz" / dir / harness;
    if (!fs::is_directory(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.is_regular_file() && e.path().filename().string().front() != '.') {
        files.push_back(e.path());
      }
    }
  }
  return files;
}

class FuzzRegression : public ::testing::TestWithParam<Harness> {};

TEST_P(FuzzRegression, SavedInputsHoldTheProperties) {
  const auto files = savedInputs(GetParam().name);
  EXPECT_FALSE(files.empty()) << "no seed corpus for " << GetParam().name;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    try {
      GetParam().body(Input(bytes));
    } catch (const std::exception& e) {
      ADD_FAILURE() << file << ": " << e.what();
    }
  }
}

std::string harnessName(const ::testing::TestParamInfo<Harness>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzRegression, ::testing::ValuesIn(kHarnesses), harnessName);

}  // namespace
}  // namespace kerbday::fuzz
