// The libFuzzer entry point of one harness; KERBDAY_FUZZ_HARNESS names the
// body (see harnesses.hpp).
#include <cstddef>
#include <cstdint>

#include "harnesses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kerbday::fuzz::KERBDAY_FUZZ_HARNESS(kerbday::fuzz::Input(data, size));
  return 0;
}
