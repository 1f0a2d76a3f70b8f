/*
 * Qel: the device registry and service connections, as a client calls them.
 *
 * Registry entries, iterators and connections are named by 32-bit handles. A handle returned by
 * a call is owned by the caller, who gives it up with QelObjectRelease (connections with
 * QelServiceClose). Statuses are 32-bit values, 0 for success; failures lie in the kernel's
 * return-code space (top three bits set). The registry and the hub may be called from several
 * threads at once.
 */
#ifndef QEL_QEL_H
#define QEL_QEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vyl/Vyl.h"

#ifdef __cplusplus
extern "C" {
#define QEL_NOEXCEPT noexcept
#else
#define QEL_NOEXCEPT
#endif

typedef int32_t QelReturn;
typedef uint32_t QelObjectRef;
typedef QelObjectRef QelRegistryEntryRef;
typedef QelObjectRef QelServiceRef;
typedef QelObjectRef QelIteratorRef;
typedef QelObjectRef QelConnectRef;
typedef uint32_t QelPort;
typedef uint32_t QelTask;
typedef char QelName[128];

#define kQelReturnSuccess ((QelReturn)0)
#define kQelReturnError ((QelReturn)0xE00002BC)
#define kQelReturnNoMemory ((QelReturn)0xE00002BD)
#define kQelReturnBadArgument ((QelReturn)0xE00002C2)
#define kQelReturnUnsupported ((QelReturn)0xE00002C7)
#define kQelReturnNotOpen ((QelReturn)0xE00002CD)
#define kQelReturnNoResources ((QelReturn)0xE00002BE)
#define kQelReturnNotFound ((QelReturn)0xE00002F0)

#define kQelMainPortDefault ((QelPort)0)
#define kQelMapAnywhere ((uint32_t)1)

/* The calling task (process). */
QelTask QelTaskSelf(void) QEL_NOEXCEPT;

/* ---- Registry --------------------------------------------------------------------------- */

/* Matching dictionaries:
 *   {"QelPropertyMatch": {key: value, ...}}  entries whose every named property equals value
 *   {"QelProviderClass": "Name"}             entries published with that provider class
 *   {"QelNameMatch": "name"}                 entries with that name
 * Several keys must all match; an unknown key matches nothing. */
extern const VylStringRef kQelPropertyMatchKey;  /* "QelPropertyMatch" */
extern const VylStringRef kQelProviderClassKey;  /* "QelProviderClass" */
extern const VylStringRef kQelNameMatchKey;      /* "QelNameMatch" */

/* {"QelProviderClass": name}; the caller owns it (the matching calls consume it). */
VylMutableDictionaryRef QelServiceMatching(const char *name) QEL_NOEXCEPT;
/* Consumes one reference to matching, whatever the outcome. */
QelReturn QelServiceGetMatchingServices(QelPort port, VylDictionaryRef matching,
                                        QelIteratorRef *iterator) QEL_NOEXCEPT;
/* The first match, or 0; consumes one reference to matching. */
QelServiceRef QelServiceGetMatchingService(QelPort port, VylDictionaryRef matching) QEL_NOEXCEPT;
/* Non-zero while the registry has not changed since the iterator was made. */
bool QelIteratorIsValid(QelIteratorRef iterator) QEL_NOEXCEPT;
/* The next entry handle (the caller's), 0 when no entry is left. */
QelObjectRef QelIteratorNext(QelIteratorRef iterator) QEL_NOEXCEPT;
void QelIteratorReset(QelIteratorRef iterator) QEL_NOEXCEPT;

QelReturn QelObjectRetain(QelObjectRef object) QEL_NOEXCEPT;
QelReturn QelObjectRelease(QelObjectRef object) QEL_NOEXCEPT;
/* 0 when the handle names no live object. */
uint32_t QelObjectGetUserRetainCount(QelObjectRef object) QEL_NOEXCEPT;

/* A new, deep, mutable copy of the entry's property, or null when it has none. */
VylTypeRef QelRegistryEntryCreateVylProperty(QelRegistryEntryRef entry, VylStringRef key,
                                             VylAllocatorRef allocator, uint32_t options) QEL_NOEXCEPT;
/* The name, NUL-terminated, cut at 127 bytes. */
QelReturn QelRegistryEntryGetName(QelRegistryEntryRef entry, QelName name) QEL_NOEXCEPT;
QelReturn QelRegistryEntryGetRegistryEntryID(QelRegistryEntryRef entry, uint64_t *entryID) QEL_NOEXCEPT;

/* ---- Services and connections ----------------------------------------------------------- */

QelReturn QelServiceOpen(QelServiceRef service, QelTask owningTask, uint32_t type,
                         QelConnectRef *connect) QEL_NOEXCEPT;
QelReturn QelServiceClose(QelConnectRef connect) QEL_NOEXCEPT;
QelReturn QelConnectCallScalarMethod(QelConnectRef connect, uint32_t selector, const uint64_t *input,
                                     uint32_t inputCount, uint64_t *output,
                                     uint32_t *outputCount) QEL_NOEXCEPT;
QelReturn QelConnectCallMethod(QelConnectRef connect, uint32_t selector, const uint64_t *input,
                               uint32_t inputCount, const void *inputStruct, size_t inputStructSize,
                               uint64_t *output, uint32_t *outputCount, void *outputStruct,
                               size_t *outputStructSize) QEL_NOEXCEPT;
QelReturn QelConnectMapMemory(QelConnectRef connect, uint32_t memoryType, QelTask intoTask,
                              uint64_t *address, uint64_t *size, uint32_t options) QEL_NOEXCEPT;
QelReturn QelConnectUnmapMemory(QelConnectRef connect, uint32_t memoryType, QelTask fromTask,
                                uint64_t address) QEL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

namespace qel {

/* Owns one handle and gives it up on every exit of the scope that holds it: registry entries,
 * services and iterators with QelObjectRelease (ObjectRef), connections with QelServiceClose
 * (ConnectRef). Moves, never copies; 0 holds nothing. */
template <QelReturn (*Give)(QelObjectRef) noexcept>
class HandleRef {
public:
    HandleRef() noexcept = default;
    explicit HandleRef(QelObjectRef handle) noexcept : handle_(handle) {}
    HandleRef(const HandleRef &) = delete;
    HandleRef &operator=(const HandleRef &) = delete;
    HandleRef(HandleRef &&other) noexcept : handle_(other.release()) {}
    HandleRef &operator=(HandleRef &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~HandleRef() { reset(); }

    QelObjectRef get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != 0; }
    QelObjectRef release() noexcept {
        QelObjectRef handle = handle_;
        handle_ = 0;
        return handle;
    }
    void reset(QelObjectRef handle = 0) noexcept {
        QelObjectRef old = handle_;
        handle_ = handle;
        if (old != 0) (void)Give(old);
    }
    /* The location for a call that returns a handle through an out-parameter. */
    QelObjectRef *out() noexcept {
        reset();
        return &handle_;
    }

private:
    QelObjectRef handle_ = 0;
};

using ObjectRef = HandleRef<QelObjectRelease>;
using ConnectRef = HandleRef<QelServiceClose>;

} /* namespace qel */
#endif

#endif /* QEL_QEL_H */
