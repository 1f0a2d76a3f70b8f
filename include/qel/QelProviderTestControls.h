/*
 * Qel test controls: what tests use to drive the registry and the hub beyond what a provider
 * does. Registry changes on demand and live handle counts, the hub's scripted buffers, failing
 * selectors and mappings, its record of calls and of the last interest list, and fault controls
 * that make any client call of the registry or the hub fail.
 */
#ifndef QEL_QELPROVIDERTESTCONTROLS_H
#define QEL_QELPROVIDERTESTCONTROLS_H

#include "qel/QelProvider.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Registry ---------------------------------------------------------------------------- */

/* Makes the registry change (as a publish would) after n more entries have been read from any
 * iterator; 0 cancels. */
void QelProviderChangeRegistryAfterReads(long n) QEL_NOEXCEPT;
/* Live handles of every kind, for leak checks. */
long QelProviderGetLiveHandleCount(void) QEL_NOEXCEPT;

/* ---- The hub ----------------------------------------------------------------------------- */

/* The next update writes exactly these bytes (up to the mapping's size) instead of runs; the
 * mapping is sized for at least length bytes when mapped after this call. */
QelReturn QelProviderHubSetNextBuffer(const void *bytes, size_t length) QEL_NOEXCEPT;
/* Selector 0, 2 or 3 fails with status (0 restores it). */
void QelProviderHubFailSelector(uint32_t selector, QelReturn status) QEL_NOEXCEPT;
/* QelConnectMapMemory fails with status (0 restores it). */
void QelProviderHubFailMapping(QelReturn status) QEL_NOEXCEPT;
/* QelServiceOpen on the hub fails with status (0 restores it). */
void QelProviderHubFailOpen(QelReturn status) QEL_NOEXCEPT;
/* Copies the last interest list received by selector 2; returns its length (0 when none). */
size_t QelProviderHubCopyLastInterestList(void *buffer, size_t capacity) QEL_NOEXCEPT;

typedef enum QelHubEvent {
    kQelHubEventOpen = 1,      /* QelServiceOpen */
    kQelHubEventAccept = 2,    /* selector 0 */
    kQelHubEventConfigure = 3, /* selector 2 */
    kQelHubEventMap = 4,
    kQelHubEventUpdate = 5,    /* selector 3 */
    kQelHubEventUnmap = 6,
    kQelHubEventClose = 7
} QelHubEvent;
/* The hub's calls since the last reset, in order; returns how many there were. */
size_t QelProviderHubCopyEvents(QelHubEvent *events, size_t capacity) QEL_NOEXCEPT;
void QelProviderHubResetEvents(void) QEL_NOEXCEPT;

/* Queues bytes for a later update: each update takes the oldest queued buffer and writes
 * exactly its bytes (up to the mapping's size) instead of runs; once the queue is empty, updates
 * write runs again. QelProviderHubSetNextBuffer empties the queue and queues one buffer. The
 * mapping is sized for at least the longest queued buffer when mapped after this call. */
QelReturn QelProviderHubQueueBuffer(const void *bytes, size_t length) QEL_NOEXCEPT;
/* Buffers queued and not yet taken by an update. */
size_t QelProviderHubGetQueuedBufferCount(void) QEL_NOEXCEPT;

/* ---- Fault controls for every client call ------------------------------------------------ */

/* The client calls of the registry and the hub, as the fault controls name them. */
typedef enum QelCall {
    kQelCallAny = 0,                   /* every call below but the releasing ones (*) */
    kQelCallServiceMatching = 1,       /* fails with null */
    kQelCallGetMatchingServices = 2,   /* fails with the status, no iterator; still consumes */
    kQelCallGetMatchingService = 3,    /* fails with 0; still consumes */
    kQelCallIteratorIsValid = 4,       /* fails with false */
    kQelCallIteratorNext = 5,          /* fails with 0, the position unchanged */
    kQelCallObjectRetain = 6,          /* fails with the status, nothing retained */
    kQelCallObjectRelease = 7,         /* (*) fails with the status, nothing released */
    kQelCallGetUserRetainCount = 8,    /* fails with 0 */
    kQelCallCreateProperty = 9,        /* QelRegistryEntryCreateVylProperty: fails with null */
    kQelCallGetName = 10,              /* fails with the status */
    kQelCallGetEntryID = 11,           /* QelRegistryEntryGetRegistryEntryID: fails with the status */
    kQelCallServiceOpen = 12,          /* fails with the status, no connection */
    kQelCallServiceClose = 13,         /* (*) fails with the status, the connection stays open */
    kQelCallSelectorOpen = 14,         /* method selector 0 (either method call) */
    kQelCallSelectorConfigure = 15,    /* method selector 2 */
    kQelCallSelectorUpdate = 16,       /* method selector 3 */
    kQelCallMapMemory = 17,            /* fails with the status, nothing mapped */
    kQelCallUnmapMemory = 18,          /* (*) fails with the status, the mapping stays */
    kQelCallCount = 19
} QelCall;

/* Makes the nth call of `call` from now (1: the next one) fail with status, which must be
 * non-zero (calls without a status fail as listed above); with `persistent`, that call and every
 * later one fail. One control per call kind, kQelCallAny included (it counts calls of every kind
 * but the releasing ones); a new control replaces the old one of its kind, nth 0 cancels it. */
void QelProviderFailCall(QelCall call, long nth, QelReturn status, bool persistent) QEL_NOEXCEPT;
/* Cancels every control and clears the record of failed calls (QelProviderResetRegistry does
 * too). */
void QelProviderResetFaults(void) QEL_NOEXCEPT;
/* The kind of the first call a control failed since the last QelProviderFailCall or reset, or
 * kQelCallAny when none has failed. */
QelCall QelProviderGetFailedCall(void) QEL_NOEXCEPT;
/* How many calls the controls failed since the last QelProviderFailCall or reset. */
long QelProviderGetFailedCallCount(void) QEL_NOEXCEPT;
/* Calls of this kind made since the process started (kQelCallAny: of every counted kind). */
long QelProviderGetCallCount(QelCall call) QEL_NOEXCEPT;
/* The name of a call kind ("QelIteratorNext", "selector 2", ...), for messages. */
const char *QelProviderGetCallName(QelCall call) QEL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEL_QELPROVIDERTESTCONTROLS_H */
