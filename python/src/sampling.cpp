// Subscribing, sampling, and reading samples through the readings table.
#include "sampling.h"

#include <ctime>

#include "discovery.h"
#include "errors.h"

namespace korvane_py {

namespace {

double clockSeconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Copies each row's reading out of the table, because the next read through that table replaces
// them. The caller must hold the lock that guards the table until this returns.
std::shared_ptr<Readout> snapshot(const readings::Table &table, bool interval, double seconds) {
    auto out = std::make_shared<Readout>();
    out->interval = interval;
    out->seconds = seconds;
    out->rows.reserve(table.size());
    for (const readings::Channel &c : table) out->rows.push_back(c.reading);
    return out;
}

}  // namespace

std::shared_ptr<const Readout> SampleData::readout() {
    // Both locks are needed: the table is shared with the subscription's other samples, while
    // lock_ covers this sample's records and its cached readout_. Later calls return the same
    // snapshot without touching the table.
    std::scoped_lock guard(shared->lock, lock_);
    if (!readout_) {
        shared->table.read(samples_.get());
        readout_ = snapshot(shared->table, false, 0);
    }
    return readout_;
}

std::shared_ptr<const Readout> readInterval(SampleData &earlier, SampleData &later) {
    // Taken from the monotonic clock, so setting the wall clock doesn't distort rates: 12.5 - 10.0
    // gives 2.5. Zero passes the check below.
    const double seconds = later.monotonic - earlier.monotonic;
    // A negative interval has no rates: refuse it rather than give None for every rate.
    if (seconds < 0)
        throwStatus("delta", KorvaneStatusBadArgument,
                    "the earlier sample was taken after the later one (a delta is later - earlier)");
    SubscriptionShared &shared = *later.shared;
    // A sample paired with itself has one lock_, which must not be locked twice by the same
    // thread; seconds is 0 here.
    if (&earlier == &later) {
        std::scoped_lock guard(shared.lock, later.lock_);
        shared.table.read(later.samples_.get(), later.samples_.get(), seconds);
        return snapshot(shared.table, true, seconds);
    }
    // Taking all three in one scoped_lock avoids deadlock when another thread locks the same
    // samples in another order.
    std::scoped_lock guard(shared.lock, earlier.lock_, later.lock_);
    shared.table.read(earlier.samples_.get(), later.samples_.get(), seconds);
    return snapshot(shared.table, true, seconds);
}

SubscriptionData::SubscriptionData(const std::vector<Channel> &channels) {
    if (channels.empty()) throwStatus("subscribe", KorvaneStatusBadArgument, "no channels");
    vyl::Ref<VylMutableDictionaryRef> aggregate = aggregateOf(channels);
    VylErrorRef error = nullptr;
    VylMutableDictionaryRef subscribed = nullptr;
    subscription_.reset(KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribed, 0, &error));
    if (!subscription_) throwLibraryError("subscribe", error, KorvaneStatusError);
    subscribed_.reset(subscribed);
    if (!subscribed_) throwStatus("subscribe", KorvaneStatusNoMemory, "the subscribed channels could not be copied");

    // Built from the subscribed channels, not the aggregate, so the table's rows follow what the
    // subscription returned.
    shared_ = sharedOf(channels, subscribed_.get());
}

std::shared_ptr<SubscriptionShared> sharedOf(const std::vector<Channel> &channels, VylDictionaryRef aggregate) {
    auto shared = std::make_shared<SubscriptionShared>();
    shared->channels = channels;
    shared->table = readings::Table(aggregate);
    // emplace keeps the first entry for a repeated pair: if channels 0 and 3 have the same IDs,
    // their row maps to 0.
    std::map<std::pair<int64_t, int64_t>, int64_t> position;
    for (size_t i = 0; i < channels.size(); ++i)
        position.emplace(std::make_pair(channels[i]->driverID, channels[i]->channelID), static_cast<int64_t>(i));
    for (const readings::Channel &row : shared->table) {
        auto found = position.find({row.identity.driverID, row.identity.channelID});
        // Every per-row vector gets exactly one entry per pass, unknown channels included, so one
        // row index fits them all.
        shared->channelOfRow.push_back(found == position.end() ? -1 : found->second);
        const bool known = found != position.end();
        shared->formats.push_back(known ? channels[size_t(found->second)]->format : 0);
        shared->levels.push_back(known && channels[size_t(found->second)]->level);
        shared->baseUnits.push_back(row.identity.baseUnit);
        // One count of the channel's unit is a whole number of base units (or it has none).
        const readings::Number one = readings::toBase(1, row.identity.unit);
        // A factor of 1000 counts as whole; 0.001 fails the >= 1 test, and 2.5 fails because it
        // truncates to 2.
        shared->whole.push_back(row.identity.unit == uint64_t(KorvaneNoValue) ||
                                (one && *one >= 1 && *one == double(int64_t(*one))));
    }
    return shared;
}

Sample SubscriptionData::sample() {
    vyl::Ref<VylMutableDictionaryRef> samples;
    double time, monotonic;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!subscription_) throwStatus("sample", KorvaneStatusBadArgument, "the subscription is closed");
        VylErrorRef error = nullptr;
        samples.reset(KorvaneCreateSamples(static_cast<KorvaneSubscriptionRef>(subscription_.get()),
                                           subscribed_.get(), &error));
        // Read under the lock, right after the records are taken, so concurrent calls get times in
        // the order of their samples.
        monotonic = clockSeconds(CLOCK_MONOTONIC);
        time = clockSeconds(CLOCK_REALTIME);
        if (!samples) throwLibraryError("sample", error, KorvaneStatusNoMemory);
    }
    return std::make_shared<SampleData>(shared_, std::move(samples), time, monotonic);
}

void SubscriptionData::close() {
    std::lock_guard<std::mutex> guard(lock_);
    // Waits for a sample in progress. shared_ is left alone, since earlier samples read through
    // its table.
    subscription_.reset();
}

bool SubscriptionData::closed() {
    std::lock_guard<std::mutex> guard(lock_);
    return !subscription_;
}

}  // namespace korvane_py
