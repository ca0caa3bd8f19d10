#pragma once

namespace qv::core {

// One visitor from several lambdas, for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace qv::core
