#pragma once

namespace pp {

// Tag for constructors that take over a reference the host handed out, instead of adding one.
struct PassRef {};

}  // namespace pp
