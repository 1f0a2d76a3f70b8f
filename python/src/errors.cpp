// The exception classes of the module and the translation of library failures into them.
#include "errors.h"

#include <pybind11/eval.h>

#include "channel.h"
#include "korvane/Korvane.h"

namespace py = pybind11;

namespace korvane_py {

namespace {

// The classes are written in Python so that they carry plain attributes and pickle as usual.
const char *const errorClasses = R"PY(
class Error(Exception):
    """A failure reported by the Korvane library.

    ``status`` is the library's status code: a signed 32-bit value such as
    ``korvane.STATUS_NOT_FOUND`` (or a platform status passed on unchanged).
    ``message`` is the library's message ("" when it gave none), and
    ``operation`` names what the module was doing ("subscribe", "sample", ...).
    """

    def __init__(self, message="", status=STATUS_ERROR, operation=""):
        super().__init__(message, status, operation)
        self.message = message
        self.status = status
        self.operation = operation

    def __str__(self):
        text = self.message or "failed"
        if self.operation:
            text = f"{self.operation}: {text}"
        return f"{text} (status {self.status & 0xFFFFFFFF:#010x})"


class ArgumentError(Error, ValueError):
    """A null, wrong-kind or unusable argument (STATUS_BAD_ARGUMENT)."""


class NoMemoryError(Error, MemoryError):
    """The library could not make an object (STATUS_NO_MEMORY)."""


class NotFoundError(Error, LookupError):
    """No hub service, no legend, or a channel missing (STATUS_NOT_FOUND)."""


class FormatError(Error):
    """A report format outside simple, state, histogram and array (STATUS_UNKNOWN_FORMAT)."""


class LegendError(Error):
    """A driver's legend is not an array (STATUS_BAD_LEGEND)."""


class RegistryChangedError(Error):
    """The device registry changed while it was read (STATUS_REGISTRY_CHANGED)."""


class UnitError(Error, ValueError):
    """A unit label that is unknown, or that the channel's unit cannot be converted to."""


class ProcessGone(NotFoundError):
    """No such process: it exited (or was never there), or its PID now belongs to another
    process. ``pid`` is the process's PID."""

    def __init__(self, message="", status=STATUS_NOT_FOUND, operation="", pid=None):
        super().__init__(message, status, operation)
        self.pid = pid


class AccessDenied(Error):
    """A figure of a process that this program may not read (its io or its open descriptors,
    when it is another user's and the program is not privileged). ``pid`` is its PID."""

    def __init__(self, message="", status=STATUS_ERROR, operation="", pid=None):
        super().__init__(message, status, operation)
        self.pid = pid
)PY";

// The status is narrowed to 32 bits before it is compared, so 4294967295 and -1 select the same
// case. A status not listed becomes a plain Error, which still carries the number. The names
// returned must be among those that defineErrors puts in the module, because the translator looks
// them up there.
const char *classForStatus(int64_t status) {
    switch (static_cast<int32_t>(status)) {
    case KorvaneStatusBadArgument: return "ArgumentError";
    case KorvaneStatusNoMemory: return "NoMemoryError";
    case KorvaneStatusNotFound: return "NotFoundError";
    case KorvaneStatusUnknownFormat: return "FormatError";
    case KorvaneStatusBadLegend: return "LegendError";
    case KorvaneStatusRegistryChanged: return "RegistryChangedError";
    default: return "Error";
    }
}

}  // namespace

void throwLibraryError(const char *operation, VylErrorRef error, int64_t status) {
    std::string message;
    if (error != nullptr) {
        // The code in the error object replaces the status passed in, which counts only when the
        // error is null.
        status = VylErrorGetCode(error);
        VylStringRef reason = VylErrorCopyFailureReason(error);
        // textOf copies the reason into a std::string, so this has to come before the reason is
        // released.
        message = textOf(reason);
        VylRelease(reason);
        VylRelease(error);
    }
    throw Failure(FailureKind::Library, status, std::move(message), operation);
}

void throwStatus(const char *operation, int64_t status, std::string message) {
    throw Failure(FailureKind::Library, status, std::move(message), operation);
}

void throwUnitError(std::string message) {
    // The status is the bad-argument one, but the Unit kind makes the translator raise UnitError
    // and not ArgumentError.
    throw Failure(FailureKind::Unit, KorvaneStatusBadArgument, std::move(message), "value_in");
}

void throwProcessGone(const char *operation, int64_t pid, std::string message) {
    // The constructor of Failure takes no PID, so it is set before the throw; the translator
    // copies it to the Python object.
    Failure failure(FailureKind::ProcessGone, KorvaneStatusNotFound, std::move(message), operation);
    failure.pid = pid;
    throw failure;
}

void throwAccessDenied(const char *operation, int64_t pid, std::string message) {
    // The status is the general error code, so only the kind tells this failure from a plain
    // Error.
    Failure failure(FailureKind::AccessDenied, KorvaneStatusError, std::move(message), operation);
    failure.pid = pid;
    throw failure;
}

void defineErrors(py::module_ &module) {
    // The class definitions run in a dictionary of their own. Python takes a class's __module__
    // from __name__ in that dictionary, and pickle needs it to be "korvane" to find the classes
    // again. The two status constants are default arguments, which Python evaluates while it runs
    // the definitions, so they must be set before the exec.
    py::dict scope;
    scope["__name__"] = "korvane";
    scope["__builtins__"] = py::module_::import("builtins");
    scope["STATUS_ERROR"] = static_cast<int32_t>(KorvaneStatusError);
    scope["STATUS_NOT_FOUND"] = static_cast<int32_t>(KorvaneStatusNotFound);
    py::exec(errorClasses, scope);
    // A class added to the Python text reaches the module only if it is listed here, and the
    // translator can raise only what the module has.
    for (const char *name : {"Error", "ArgumentError", "NoMemoryError", "NotFoundError", "FormatError",
                             "LegendError", "RegistryChangedError", "UnitError", "ProcessGone", "AccessDenied"})
        module.attr(name) = scope[name];

    // The translator runs with the GIL held, after any released scope has ended.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            // Only Failure is caught below. Another exception type leaves this function again,
            // which is how pybind11 passes it to the next translator.
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Failure &failure) {
            // The classes are fetched from the module at the time of the failure, since the
            // translator is a plain function that captures nothing.
            py::module_ korvane = py::module_::import("korvane");
            const char *name = failure.kind == FailureKind::Unit           ? "UnitError"
                               : failure.kind == FailureKind::ProcessGone  ? "ProcessGone"
                               : failure.kind == FailureKind::AccessDenied ? "AccessDenied"
                                                                           : classForStatus(failure.status);
            py::object cls = korvane.attr(name);
            // Called with the three leading arguments that the constructors of all these classes
            // accept in the same order.
            py::object instance = cls(failure.message, static_cast<int32_t>(failure.status), failure.operation);
            // Replaces the None that the constructors of ProcessGone and AccessDenied store when
            // no pid is passed.
            if (failure.pid) instance.attr("pid") = *failure.pid;
            PyErr_SetObject(cls.ptr(), instance.ptr());
        }
    });
}

}  // namespace korvane_py
