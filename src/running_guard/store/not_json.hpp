// Thrown by the parts of the JSON reader on text that json.loads refuses; caught where a read
// starts, so a refused line costs no Python exception.
#pragma once

namespace rg::store::detail {

struct NotJson {};

}  // namespace rg::store::detail
