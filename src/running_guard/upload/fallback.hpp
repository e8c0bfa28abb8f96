// Host service look-ups that turn every ordinary error into a fallback value.
#pragma once

#include <utility>

#include "cpy/guard.hpp"
#include "cpy/ref.hpp"

namespace rg::upload {

// Runs `body` (giving a new reference); an ordinary error gives `fallback()` instead and is
// dropped without a trace. Interrupts and exits pass through.
template <class Body, class Fallback>
cpy::Ref or_fallback(Body&& body, Fallback&& fallback) {
  cpy::Ref result;
  const bool done = cpy::guard_ordinary([&] { result = body(); }, [](PyObject*) {});
  return done ? std::move(result) : fallback();
}

}  // namespace rg::upload
