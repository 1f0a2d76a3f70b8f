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

/* ---- Host drivers ------------------------------------------------------------------------ */

/* Publishes the drivers of the host's kernel statistics, reading their sources below root
 * ("/" when null: /proc/stat, /proc/net/dev, /sys/class/powercap, ...). A source that is absent
 * publishes nothing. The registry does this with root "/" on its first use; tests reset the
 * registry and install drivers over a fixture tree instead. */
QelReturn QelProviderInstallHostDrivers(const char *root) QEL_NOEXCEPT;
void QelProviderRemoveHostDrivers(void) QEL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEL_QELPROVIDER_H */
