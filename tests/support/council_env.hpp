// One stand-in council for a whole test program, registered as a GoogleTest
// environment: the process-wide HTTPS client reads its proxy and CA settings
// once, at its first request, so every test of the program shares them.
// Include from one source file per test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/standin.hpp"

namespace kerbday::testing {

// The running stand-in, between the environment's SetUp and TearDown.
inline Standin* council = nullptr;

class CouncilEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    standin_ = std::make_unique<Standin>();
    ASSERT_FALSE(standin_->failed()) << standin_->error();
    for (const char* n : {"https_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_DIR"}) ::unsetenv(n);
    ::setenv("HTTPS_PROXY", standin_->proxyURL().c_str(), 1);
    ::setenv("SSL_CERT_FILE", standin_->caPath().c_str(), 1);
    council = standin_.get();
  }
  void TearDown() override {
    council = nullptr;
    standin_.reset();
  }

 private:
  std::unique_ptr<Standin> standin_;
};

// gtest takes ownership of the environment.
inline const auto* const registeredCouncil =
    ::testing::AddGlobalTestEnvironment(std::make_unique<CouncilEnvironment>().release());

}  // namespace kerbday::testing
