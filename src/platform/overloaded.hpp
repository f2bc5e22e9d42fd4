// A visitor made of several lambdas, one per alternative:
//   std::visit(overloaded{[](int) {...}, [](const std::string&) {...}}, v);
#pragma once

namespace kerbday {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace kerbday
