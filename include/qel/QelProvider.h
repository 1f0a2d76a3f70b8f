/*
 * Qel, the provider side: publishing registry entries, drivers that report values to the
 * reporting hub, and the hub service itself. The controls that tests use to script the hub and
 * to make registry and hub calls fail are in qel/QelProviderTestControls.h.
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
uint64_t QelProviderGetGeneration(void) QEL_NOEXCEPT;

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
