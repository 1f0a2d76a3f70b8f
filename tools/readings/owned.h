// An owning holder of one runtime reference, for the readings and the command.
#pragma once

#include <utility>

#include "vyl/Vyl.h"

namespace korvane::readings {

template <class T>
class Owned {
public:
    Owned() noexcept = default;
    explicit Owned(T value) noexcept : value_(value) {}  // adopts a +1 reference
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&other) noexcept : value_(other.release()) {}
    Owned &operator=(Owned &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Owned() { reset(); }
    T get() const noexcept { return value_; }
    T *out() noexcept {  // for out-parameters: releases what is held first
        reset();
        return &value_;
    }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    T release() noexcept { return std::exchange(value_, nullptr); }
    void reset(T value = nullptr) noexcept {
        T old = std::exchange(value_, value);
        if (old) VylRelease(old);
    }

private:
    T value_ = nullptr;
};

}  // namespace korvane::readings
