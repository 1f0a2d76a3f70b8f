// A runtime reference that is released at the end of its scope, for the integration tests that
// speak only the public interface.
#pragma once

#include "vyl/Vyl.h"

namespace integration_test {

template <class T>
struct Held {
    T value = nullptr;
    Held() = default;
    explicit Held(T v) : value(v) {}
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { VylRelease(value); }
    T get() const { return value; }
    T *out() { return &value; }
};

}  // namespace integration_test
