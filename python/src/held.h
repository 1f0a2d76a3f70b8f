// An owning reference to a runtime value: released when the holder goes, moved, never copied.
#pragma once

#include <utility>

#include "vyl/Vyl.h"

namespace korvane_py {

template <class T>
class Held {
public:
    Held() noexcept = default;
    explicit Held(T value) noexcept : value_(value) {}
    Held(Held &&other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Held &operator=(Held &&other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, nullptr));
        return *this;
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { reset(); }

    // Takes a new reference of a value owned elsewhere.
    static Held retained(T value) noexcept {
        if (value) VylRetain(value);
        return Held(value);
    }

    T get() const noexcept { return value_; }
    T release() noexcept { return std::exchange(value_, nullptr); }
    void reset(T value = nullptr) noexcept {
        if (value_) VylRelease(value_);
        value_ = value;
    }
    explicit operator bool() const noexcept { return value_ != nullptr; }

private:
    T value_ = nullptr;
};

}  // namespace korvane_py
