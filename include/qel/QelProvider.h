/*
 * Qel, the provider side: publishing registry entries, drivers that report values to the
 * reporting hub, the hub service itself, and the fault controls that tests use.
 *
 * The hub is a registry entry of provider class "KorvaneHub". A connection to it speaks three
 * method selectors: 0 (accept the client), 2 (take an interest list, return a token) and 3
 * (refresh the shared buffer). The shared buffer is an anonymous memory mapping sized for the
 * runs of the registered channels that the hub can find.
 *
 * A driver is a registry entry whose entry ID is its driver ID and whose "KorvaneLegend"
 * property names its channels. On every update the hub writes, for each registered interest
 * whose driver and channel it can find, one run of the channel's elements: each element's
 * driver ID, channel ID and the channel's type word from the legend, stamp 0 and value words
 * NoValue, then lets the driver fill in stamps and value words.
 */
#ifndef QEL_QELPROVIDER_H
#define QEL_QELPROVIDER_H

#include "qel/Qel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Registry entries -------------------------------------------------------------------- */

/* Publishes an entry. entryID 0 asks for an assigned ID; providerClass may be null. The
 * properties are copied deeply. The registry's generation changes. */
QelReturn QelProviderPublishEntry(const char *name, uint64_t entryID, const char *providerClass,
                                  VylDictionaryRef properties, uint64_t *publishedID) QEL_NOEXCEPT;
/* Replaces (value non-null) or removes (value null) one property; the generation changes. */
QelReturn QelProviderSetEntryProperty(uint64_t entryID, VylStringRef key, VylTypeRef value) QEL_NOEXCEPT;
QelReturn QelProviderRemoveEntry(uint64_t entryID) QEL_NOEXCEPT;
/* Removes every entry, the hub and the host drivers included, and every registered driver:
 * tests start from an empty registry. Handles held by callers then name no live entry. */
void QelProviderResetRegistry(void) QEL_NOEXCEPT;
/* Makes the registry change (as a publish would) after n more entries have been read from any
 * iterator; 0 cancels. */
void QelProviderChangeRegistryAfterReads(long n) QEL_NOEXCEPT;
uint64_t QelProviderGetGeneration(void) QEL_NOEXCEPT;
/* Live handles of every kind, for leak checks. */
long QelProviderGetLiveHandleCount(void) QEL_NOEXCEPT;

/* ---- Drivers ----------------------------------------------------------------------------- */

/* Called once per update, before any channel of the driver is filled, when at least one of its
 * channels is registered; lets a driver read each of its sources once. May be null. */
typedef void (*QelDriverBeginUpdateFunction)(void *context);
/* Fills one channel's run: count elements of 64 bytes whose header words are already written.
 * Returns true when the channel has values now; false leaves the channel out of the buffer. */
typedef bool (*QelDriverFillFunction)(void *context, uint64_t channelID, uint64_t channelType,
                                      uint8_t *elements, uint32_t count);

/* Attaches value reporting to the driver with this ID (its registry entry ID). Replaces an
 * earlier registration. */
QelReturn QelProviderRegisterDriver(uint64_t driverID, QelDriverBeginUpdateFunction begin,
                                    QelDriverFillFunction fill, void *context) QEL_NOEXCEPT;
QelReturn QelProviderUnregisterDriver(uint64_t driverID) QEL_NOEXCEPT;

/* The value table: element index of a channel gets these stamp and value words on every update
 * (for drivers without a fill function). Elements never set report stamp 0 and NoValue. */
QelReturn QelProviderSetElement(uint64_t driverID, uint64_t channelID, uint32_t index,
                                uint64_t stamp, int64_t word0, int64_t word1, int64_t word2,
                                int64_t word3) QEL_NOEXCEPT;
QelReturn QelProviderClearElements(uint64_t driverID, uint64_t channelID) QEL_NOEXCEPT;

/* ---- The hub ----------------------------------------------------------------------------- */

/* Publishes the hub entry (provider class "KorvaneHub") if it is absent. */
QelReturn QelProviderInstallHub(void) QEL_NOEXCEPT;
/* Removes the hub entry; open connections keep working until closed. */
void QelProviderRemoveHub(void) QEL_NOEXCEPT;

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

/* ---- Providers that publish on their own -------------------------------------------------- */

/* A provider built on top of the registry (the host drivers) registers these once, when it is
 * loaded; the registry never calls into a provider otherwise. Any of them may be null.
 *  firstUse: once per process, during the registry's first-use set-up, after the hub;
 *  refresh:  before each QelServiceGetMatchingServices takes its matches, without the
 *            registry's lock: the provider may republish what changed, so the search sees it;
 *  reset:    at the start of QelProviderResetRegistry: the provider forgets its entries.
 * When the registry is already set up, firstUse runs at once. */
typedef void (*QelProviderHookFunction)(void);
typedef struct QelProviderHooks {
    QelProviderHookFunction firstUse;
    QelProviderHookFunction refresh;
    QelProviderHookFunction reset;
} QelProviderHooks;
void QelProviderSetHooks(const QelProviderHooks *hooks) QEL_NOEXCEPT;

/* Publishes the hub's own driver "KorvaneHubLatency": one histogram channel of how long each
 * update took, in nanoseconds. The registry does this on its first use; tests that reset the
 * registry call it again. */
QelReturn QelProviderInstallHubLatency(void) QEL_NOEXCEPT;

/* The host drivers, a provider built on these hooks, are declared in qel/QelHost.h. */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEL_QELPROVIDER_H */
