// The kinds of bin the council collects.
#pragma once

#include <cstdint>
#include <string_view>

namespace kerbday {

struct Bin {
  std::uint8_t value = 0;

  // "Black Bin (General Waste)" and so on; "Unknown Bin" for other values.
  std::string_view String() const;
  // The CSS colour name of the bin; empty for Unknown and other values.
  std::string_view Color() const;

  friend auto operator<=>(Bin, Bin) = default;
};

inline constexpr Bin Unknown{0};
inline constexpr Bin GeneralWaste{1};
inline constexpr Bin MixedRecycling{2};
inline constexpr Bin GardenWaste{3};

}  // namespace kerbday
