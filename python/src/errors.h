// Failures of the module: thrown as C++ exceptions anywhere (also with the GIL released) and
// turned into korvane.Error subclasses when they reach Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "vyl/Vyl.h"

namespace korvane_py {

enum class FailureKind { Library, Unit, ProcessGone, AccessDenied };

class Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, int64_t status, std::string message, std::string operation)
        : std::runtime_error(message), kind(kind), status(status), message(std::move(message)),
          operation(std::move(operation)) {}
    FailureKind kind;
    int64_t status;
    std::string message;
    std::string operation;
    std::optional<int64_t> pid;  // ProcessGone and AccessDenied: the process's PID
};

// Throws the failure that an error object of the library reports, releasing the object. A null
// error (the library stores none for some failures) reports `status` with no message.
[[noreturn]] void throwLibraryError(const char *operation, VylErrorRef error, int64_t status);
[[noreturn]] void throwStatus(const char *operation, int64_t status, std::string message);
[[noreturn]] void throwUnitError(std::string message);
// korvane.ProcessGone: no process `pid` (it exited, or the PID is another process's now).
[[noreturn]] void throwProcessGone(const char *operation, int64_t pid, std::string message);
// korvane.AccessDenied: a figure of process `pid` this program may not read.
[[noreturn]] void throwAccessDenied(const char *operation, int64_t pid, std::string message);

// Defines korvane.Error and its subclasses in the module and installs the translation.
void defineErrors(pybind11::module_ &module);

}  // namespace korvane_py
