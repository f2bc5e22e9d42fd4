// Property checks inside the harnesses.
#pragma once

#include <string>

#include "harnesses.hpp"

// Throws FuzzFailure with the file, the line, the condition's own text and detail when cond is
// false. The detail expression is evaluated only then, and the do-while makes each use a single
// statement, even under an unbraced if.
#define FUZZ_CHECK(cond, detail)                                                        \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      throw ::kerbday::fuzz::FuzzFailure(std::string(__FILE__ ":") +                   \
                                         std::to_string(__LINE__) + ": " #cond ": " + \
                                         std::string(detail));                          \
    }                                                                                   \
  } while (false)
