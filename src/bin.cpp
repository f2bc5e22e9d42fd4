/*
 * Turns a bin's number into fixed display and colour literals, whose views therefore stay valid
 * after the Bin itself is gone.
 */
#include "bin.hpp"

namespace kerbday {

std::string_view Bin::String() const {
  switch (value) {
    case 1: return "Black Bin (General Waste)";
    case 2: return "Grey Bin (Mixed Recycling)";
    case 3: return "Brown Bin (Garden Waste)";
    default: return "Unknown Bin";
  }
}

std::string_view Bin::Color() const {
  switch (value) {
    case 1: return "black";
    case 2: return "silver";
    case 3: return "saddlebrown";
    default: return "";
  }
}

}  // namespace kerbday
