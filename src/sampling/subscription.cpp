// The subscription: builds the interest list, opens the reporting hub, registers the interests,
// maps the shared buffer, and turns each refreshed buffer into samples.
#include "sampling/sampling.h"

namespace korvane {

namespace {

// Runs when the last reference goes, also for an instance whose set-up stopped halfway. The unmap
// has to come before the close because it works through the connection, and it finds the memory
// type from the token, just as the mapping did. A zero connection means the hub was never handed
// over, so there is nothing to close.
void _deallocSubscription(VylTypeRef instance) {
    auto *subscription = static_cast<const KorvaneSubscription *>(instance);
    (void)QelConnectUnmapMemory(subscription->connection, QelTokenMemoryType(subscription->token),
                                QelTaskSelf(), subscription->bufferAddress);
    if (subscription->connection != 0) (void)QelServiceClose(subscription->connection);
}

const VylRuntimeClass SubscriptionClass = {0, "KorvaneSubscription", _deallocSubscription};

// Frees an interest list on every exit.
class InterestList {
public:
    explicit InterestList(uint8_t *bytes) noexcept : bytes_(bytes) {}
    // Copying is barred because two holders of the same bytes would each free them.
    InterestList(const InterestList &) = delete;
    InterestList &operator=(const InterestList &) = delete;
    ~InterestList() {
        if (bytes_) VylAllocatorDeallocate(nullptr, bytes_);
    }
    const uint8_t *get() const noexcept { return bytes_; }

private:
    uint8_t *bytes_;
};

}  // namespace

VylTypeID subscriptionTypeID() noexcept {
    // Registered once per process: the initialisation of a function-local static is the
    // language's thread-safe once-only initialiser, and it cannot throw here.
    static const VylTypeID registered = VylRuntimeRegisterClass(&SubscriptionClass);
    return registered;
}

// Sizes the list from a count taken beforehand, then fills it in one walk, one entry per channel
// in the order visited. The count goes into the list first, so the list may leave this function
// only if the walk wrote exactly that many entries.
uint8_t *createInterestList(VylDictionaryRef channels, int32_t count) noexcept {
    // The range test precedes the size calculation, which casts the count to unsigned: -1 would
    // otherwise turn into a huge number of entries.
    if (count < 1 || count > MaxInterestCount) return nullptr;
    auto *list = static_cast<uint8_t *>(VylAllocatorAllocate(nullptr, interestListSize(count)));
    if (!list) return nullptr;
    QelInterestListSetCount(list, static_cast<uint32_t>(count));

    int32_t written = 0;
    auto addInterest = [&](VylMutableDictionaryRef channel) noexcept -> int32_t {
        const int64_t driverID = KorvaneChannelGetDriverID(channel);
        const int64_t channelID = KorvaneChannelGetChannelID(channel);
        // Stopping on a missing ID gives up the whole list, so a channel is never silently left
        // out of the registration.
        if (driverID == NoValue || channelID == NoValue) return IterResultStop;
        uint64_t type = 0;
        if (getChannelType(channel, &type) != StatusOK) return IterResultStop;
        // Tested before the entry is stored: with a count of 2, a third channel stops here and
        // index 2, past the end of the allocation, is never written.
        if (written == count) return IterResultStop;  // more channels than were counted
        const QelInterestEntry entry = {static_cast<uint64_t>(driverID), static_cast<uint64_t>(channelID), type};
        QelInterestListSetEntry(list, static_cast<uint32_t>(written), &entry);
        ++written;
        return IterResultContinue;
    };
    // The second test catches a walk that ends early without an error: 2 entries written for a
    // count of 3 would leave the last one unset.
    if (KorvaneIterate(channels, addInterest) != 0 || written != count) {
        VylAllocatorDeallocate(nullptr, list);
        return nullptr;
    }
    return list;
}

}  // namespace korvane

using namespace korvane;

KorvaneSubscriptionRef KorvaneCreateSubscription(VylAllocatorRef allocator, VylDictionaryRef channels,
                                                 VylMutableDictionaryRef *subscribed, uint64_t reserved,
                                                 VylErrorRef *error) noexcept {
    (void)reserved;
    if (!channels || !subscribed) {
        storeError(error, StatusBadArgument, "bad arguments");
        return nullptr;
    }
    const int32_t count = KorvaneGetChannelCount(channels);
    if (count < 0) {
        storeError(error, StatusBadArgument, "iteration error");
        return nullptr;
    }
    if (count == 0) {
        storeError(error, StatusBadArgument, "no channels");
        return nullptr;
    }
    InterestList interests(createInterestList(channels, count));
    if (!interests.get()) {
        storeError(error, StatusNoMemory, "createInterestList() failed");
        return nullptr;
    }

    const VylTypeID typeID = subscriptionTypeID();
    Ref<KorvaneSubscriptionRef> made(static_cast<KorvaneSubscriptionRef>(VylRuntimeCreateInstance(
        allocator, typeID, sizeof(KorvaneSubscription) - sizeof(VylRuntimeBase), nullptr)));
    if (!made) {
        storeError(error, StatusNoMemory, nullptr);
        return nullptr;
    }
    auto *subscription = const_cast<KorvaneSubscription *>(made.get());

    // Open the hub. The holders are declared so that on failure the error is stored first, then
    // the connection is closed, the service handle released and the subscription released.
    VylMutableDictionaryRef matching = QelServiceMatching(kQelHubClassName);
    if (!matching) {
        storeError(error, StatusNoMemory, nullptr);
        return nullptr;
    }
    qel::ObjectRef service(QelServiceGetMatchingService(kQelMainPortDefault, matching));
    if (!service) {
        storeError(error, StatusNotFound, nullptr);
        return nullptr;
    }
    qel::ConnectRef connection;
    QelReturn status = QelServiceOpen(service.get(), QelTaskSelf(), 0, connection.out());
    if (status != kQelReturnSuccess) {
        storeError(error, status, "Could not open KorvaneHub");
        return nullptr;
    }
    status = QelConnectCallScalarMethod(connection.get(), kKorvaneUserClientOpen, nullptr, 0, nullptr, nullptr);
    if (status != kQelReturnSuccess) {
        storeError(error, status, "kKorvaneUserClientOpen failed");
        return nullptr;
    }
    subscription->connection = connection.release();
    service.reset();

    // Register the interests; the hub answers with the token. From here on a failure releases
    // the subscription (whose finaliser closes the connection) before storing the error.
    uint32_t tokenCount = 1;
    status = QelConnectCallMethod(subscription->connection, kKorvaneUserClientConfigureInterests, nullptr, 0,
                                  interests.get(), interestListSize(count), &subscription->token, &tokenCount,
                                  nullptr, nullptr);
    if (status != kQelReturnSuccess) {
        made.reset();
        storeError(error, status, "kKorvaneUserClientConfigureInterests failed");
        return nullptr;
    }
    status = QelConnectMapMemory(subscription->connection, QelTokenMemoryType(subscription->token), QelTaskSelf(),
                                 &subscription->bufferAddress, &subscription->bufferSize, kQelMapAnywhere);
    if (status != kQelReturnSuccess) {
        made.reset();
        storeError(error, status, "QelConnectMapMemory() failed");
        return nullptr;
    }

    auto keepAll = [](VylMutableDictionaryRef, VylMutableDictionaryRef) noexcept -> int32_t {
        return IterResultContinue;
    };
    // A success always delivers the subscribed aggregate: without it there is nothing to sample.
    VylMutableDictionaryRef clone = cloneAggregate(channels, cloneCallback(keepAll));
    if (!clone) {
        made.reset();
        storeError(error, StatusNoMemory, "cloneAggregate() failed");
        return nullptr;
    }
    *subscribed = clone;
    return made.release();
}

VylMutableDictionaryRef KorvaneCreateSamples(KorvaneSubscriptionRef subscription, VylDictionaryRef subscribed,
                                             VylErrorRef *error) noexcept {
    if (!subscription || !subscribed) {
        storeError(error, StatusBadArgument, nullptr);
        return nullptr;
    }
    const uint64_t token = subscription->token;
    const QelReturn status = QelConnectCallMethod(subscription->connection, kKorvaneUserClientUpdate, &token, 1,
                                                  nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    if (status != kQelReturnSuccess) {
        storeError(error, status, nullptr);
        return nullptr;
    }
    Ref<VylDataRef> wrapper(VylDataCreateWithBytesNoCopy(
        nullptr, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(subscription->bufferAddress)),
        static_cast<VylIndex>(subscription->bufferSize)));
    if (!wrapper) {
        storeError(error, StatusNoMemory, nullptr);
        return nullptr;
    }
    return KorvaneCreateSamplesRaw(subscribed, wrapper.get(), error);
}
