// The owning holder readings and its users hold runtime references with: the runtime's own.
#pragma once

#include "vyl/Vyl.h"

namespace korvane::readings {

template <class T>
using Owned = vyl::Ref<T>;

}  // namespace korvane::readings
