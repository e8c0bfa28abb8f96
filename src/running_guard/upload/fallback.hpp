// Host service look-ups that turn every ordinary error into a fallback value.
#pragma once

#include <utility>

#include "host/guard.hpp"
#include "host/ref.hpp"

namespace rg::upload {

// Runs `body` (giving a new reference); an ordinary error gives `fallback()` instead and is
// dropped without a trace. Interrupts and exits pass through.
template <class Body, class Fallback>
host::Ref or_fallback(Body&& body, Fallback&& fallback) {
  host::Ref result;
  const bool done = host::guard_ordinary([&] { result = body(); }, [](PyObject*) {});
  return done ? std::move(result) : fallback();
}

}  // namespace rg::upload
