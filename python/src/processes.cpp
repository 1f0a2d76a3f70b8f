// korvane.processes() and korvane.Process over the process table's channels: a listing
// subscribes to every process's channels for one or two samples; a Process subscribes to its
// own five, so that a refresh reads one process, and a PID taken by another process (other
// channel IDs) reads as gone.
#include "processes.h"

#include <pybind11/stl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <unordered_map>

#include "errors.h"
#include "qel/QelHost.h"
#include "readings/selection.h"

namespace py = pybind11;

namespace korvane_py {

namespace {

// Guards users and pinned for the whole process. It is a different lock from each object's own
// lock_, and it is held only for the count and for switching the table off, not while channels are
// sampled.
std::mutex useLock;
// The number of ProcessTableUse objects alive. Every Process, listing and sampler that reads the
// table holds one, and the table is switched off when the last one goes.
int64_t users = 0;
// Once set, the table stays published even with no users. Nothing in this file clears it.
bool pinned = false;

// One clock as seconds in a double: tv_sec 12 with tv_nsec 500000000 gives 12.5. Callers pick the
// clock by purpose: CLOCK_MONOTONIC for the time between samples, CLOCK_REALTIME for the times
// shown to Python.
double clockSeconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The epoch seconds of the host's boot: now less the time since boot (suspend included), as
// the kernel's own btime is made.
double bootTime() { return clockSeconds(CLOCK_REALTIME) - clockSeconds(CLOCK_BOOTTIME); }

// The ID every channel of a process shares: PID and start time, the group bits cleared.
int64_t identityOf(int64_t channelID) { return int64_t(uint64_t(channelID) & ~uint64_t(0xF)); }

// Counts all the tries, the first included: attempts 1 to 4 may go round again after a registry
// change, the fifth throws. There is no pause between them.
constexpr int DiscoveryAttempts = 5;

// The process table's channels: all of them, or those of one PID (and one start time).
vyl::Ref<VylMutableDictionaryRef> processChannels(const char *operation, int64_t pid, int64_t identity) {
    // A negative pid keeps every process, and identity 0 accepts any start time. Failures are
    // thrown, but a PID that matches nothing gives an empty set, so callers must check the channel
    // count before they subscribe.
    readings::Selection selection;
    selection.group = readings::ProcessGroupName;
    readings::Selected selected;
    // The table's legend changes as processes come and go (and as the table is published and
    // unpublished): a discovery that met a change is tried again.
    for (int attempt = 1;; ++attempt) {
        selected = readings::selectChannels(selection);
        if (selected.channels) break;
        // An error object, when there is one, has the deciding code; the plain status counts only
        // without it. Both routes can report the registry change that the retry looks for.
        const int64_t status = selected.error ? VylErrorGetCode(selected.error.get()) : selected.status;
        if (status == KorvaneStatusRegistryChanged && attempt < DiscoveryAttempts) continue;
        // release() hands the error over to the thrower, so the Ref no longer owns it while the
        // exception unwinds.
        if (selected.error) throwLibraryError(operation, selected.error.release(), selected.status);
        throwStatus(operation, selected.status, selected.failure);
    }
    if (pid >= 0) {
        // The PID sits in a channel ID from bit 40 up, which leaves it 24 bits: an ID of 1234 <<
        // 40 plus lower bits shifts down to 1234. The shift is done unsigned because a PID with
        // its top bit set would otherwise come out negative and match nothing. The identity test
        // then tells two processes that had the same PID apart by their start time.
        const int32_t pruned = KorvanePrune(selected.channels.get(), [pid, identity](VylMutableDictionaryRef c) -> int32_t {
            const int64_t id = KorvaneChannelGetChannelID(c);
            const bool keep = int64_t(uint64_t(id) >> 40) == pid && (identity == 0 || identityOf(id) == identity);
            return keep ? KorvaneIterResultContinue : KorvaneIterResultDrop;
        });
        // The callback answers only Continue or Drop, so a Stop bit in the result comes from the
        // pruning itself and means the selection is incomplete.
        if (pruned & KorvaneIterResultStop) throwStatus(operation, KorvaneStatusNoMemory, "couldn't select the process");
    }
    // The move is written out because channels is a member of a local, which a return statement
    // does not move by itself.
    return std::move(selected.channels);
}

// A subscription to some of the table's channels.
struct Subscribed {
    // The two belong together: each sample is asked for with this subscription and the channels
    // that were returned with it, not with the channels first selected.
    vyl::Ref<VylTypeRef> subscription;
    vyl::Ref<VylMutableDictionaryRef> channels;
};

// Throws unless both parts are there. The subscription goes into its Ref before the channels are
// checked, so a throw for missing channels still releases it.
Subscribed subscribeTo(const char *operation, VylDictionaryRef aggregate) {
    Subscribed out;
    VylErrorRef error = nullptr;
    VylMutableDictionaryRef subscribed = nullptr;
    // The library fills in subscribed as a second result; it is put in a Ref below, which then
    // owns it.
    out.subscription.reset(KorvaneCreateSubscription(nullptr, aggregate, &subscribed, 0, &error));
    if (!out.subscription) throwLibraryError(operation, error, KorvaneStatusError);
    out.channels.reset(subscribed);
    if (!out.channels) throwStatus(operation, KorvaneStatusNoMemory, "the subscribed channels could not be copied");
    return out;
}

// One sample of the subscribed channels, owned by the caller and never null: a failure throws with
// the library's error, or as out of memory when there is none.
vyl::Ref<VylMutableDictionaryRef> sampleOf(const char *operation, VylTypeRef subscription, VylMutableDictionaryRef channels) {
    VylErrorRef error = nullptr;
    vyl::Ref<VylMutableDictionaryRef> samples(
        KorvaneCreateSamples(static_cast<KorvaneSubscriptionRef>(subscription), channels, &error));
    if (!samples) throwLibraryError(operation, error, KorvaneStatusNoMemory);
    return samples;
}

// Used when a PID is not found at all; exitedText is for a process that was read or listed before
// and is no longer there.
std::string goneText(int64_t pid) { return "no process " + std::to_string(pid); }
std::string exitedText(int64_t pid) { return "process " + std::to_string(pid) + " has exited"; }

// Whether the host lists the PID: a process that started after the table last listed /proc is
// there before the table has it.
bool hostHas(int64_t pid) { return ::access(("/proc/" + std::to_string(pid) + "/stat").c_str(), F_OK) == 0; }

// How long Process(pid) waits for a process the host lists but the table does not have yet: a
// little more than the table's interval between listings of /proc (2 s).
constexpr auto ArrivalWait = std::chrono::milliseconds(2500);
// Bounds how late a new process is noticed. Within ArrivalWait there is room for about 25 polls,
// fewer when discovery itself takes time.
constexpr auto ArrivalPoll = std::chrono::milliseconds(100);

}  // namespace

ProcessTableUse::ProcessTableUse() {
    // Only counts. Owners create their use before they look for channels, so another owner that
    // goes away in the meantime cannot bring the count to zero and switch the table off under
    // them.
    std::lock_guard<std::mutex> hold(useLock);
    ++users;
}

ProcessTableUse::~ProcessTableUse() {
    // The decrement stands first in the test below, so the count stays right for a pinned table
    // too.
    std::lock_guard<std::mutex> hold(useLock);
    // The lock is held while the table goes, so a reader that starts meanwhile publishes it again.
    if (--users == 0 && !pinned) QelProviderSetHostProcessTable(0);
}

void ProcessTableUse::pin() {
    // Takes the same lock as the destructor, so the last user either sees the pin or has already
    // switched the table off.
    std::lock_guard<std::mutex> hold(useLock);
    pinned = true;
}

ProcessData::ProcessData(int64_t pid) : pid_(pid), use_(std::make_unique<ProcessTableUse>()) {
    // A negative PID is a bad argument, while 0 and anything from 16777216 (1 << 24) up are merely
    // processes that cannot be found: the larger ones do not fit the 24 PID bits of a channel ID
    // and would match nothing. A throw from here on also destroys use_, which gives the table up
    // again.
    if (pid < 0) throwStatus("Process", KorvaneStatusBadArgument, "a PID is 0 or more");
    if (pid == 0 || pid >= (int64_t(1) << 24)) throwProcessGone("Process", pid, goneText(pid));
    // By PID alone, since the start time is not known yet. The first sample then fixes identity_,
    // and later refreshes accept only that process.
    subscribe(true);
    reading_.activity = sampleOnce(true);
}

// For a process taken from a listing or a sampler: it keeps the figures and the identity but no
// subscription and no use of the table, so a long list costs no subscriptions. The first refresh()
// sets both up.
ProcessData::ProcessData(ProcessReading reading)
    : pid_(reading.activity.pid), identity_(identityOf(reading.activity.channelID)), reading_(std::move(reading)) {}

void ProcessData::subscribe(bool byPid) {
    // byPid is true for a new Process, which takes whichever process has the PID now. It is false
    // for a listed one, which must match its identity, so a reused PID gives an empty set and
    // reads as gone.
    vyl::Ref<VylMutableDictionaryRef> channels = processChannels("Process", pid_, byPid ? 0 : identity_);
    const auto until = std::chrono::steady_clock::now() + ArrivalWait;
    // The table is searched before any wait, so a process it already has costs no sleep, and a PID
    // the host does not list fails at once. Only a process seen in /proc but not yet in the table
    // is polled for. A listed process does not wait: the table had it already.
    while (byPid && KorvaneGetChannelCount(channels.get()) == 0 && hostHas(pid_) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(ArrivalPoll);
        channels = processChannels("Process", pid_, 0);
    }
    if (KorvaneGetChannelCount(channels.get()) == 0) throwProcessGone("Process", pid_, goneText(pid_));
    Subscribed s = subscribeTo("Process", channels.get());
    // The reading table is built from the subscribed channels before they are moved into the
    // member; after the move s.channels is empty.
    table_ = readings::Table(s.channels.get());
    subscription_ = std::move(s.subscription);
    subscribed_ = std::move(s.channels);
}

// Reads the process against the previous sample, or against itself when first. previous_, its time
// and the reading's times change only once the right row is found, so after a failed read the next
// interval still starts at the last good sample. Callers hold lock_, except the constructor, whose
// object nobody else has yet.
readings::ProcessActivity ProcessData::sampleOnce(bool first) {
    vyl::Ref<VylMutableDictionaryRef> current = sampleOf("refresh", subscription_.get(), subscribed_.get());
    // The interval comes from the monotonic clock because the wall clock can be set back or
    // forward between two reads. Samples at 100.0 and 102.5 give 2.5 seconds whatever happened to
    // the date.
    const double monotonic = clockSeconds(CLOCK_MONOTONIC);
    const double time = clockSeconds(CLOCK_REALTIME);
    const double seconds = first ? 0 : monotonic - previousMonotonic_;
    // A first read passes the same sample as both ends with 0 seconds: totals are there, but there
    // is no interval to form rates over, and Python shows interval as None.
    table_.read(first ? current.get() : previous_.get(), current.get(), seconds);
    for (readings::ProcessActivity &p : readings::processActivity(table_)) {
        // With identity_ still 0 the first row is taken. Afterwards a row with another start time
        // is passed over, even under the same PID.
        if (identity_ != 0 && identityOf(p.channelID) != identity_) continue;
        if (p.state == readings::ExitedState) break;  // its final values: it has exited
        if (identity_ == 0) identity_ = identityOf(p.channelID);  // set once: __eq__ reads it unlocked
        // The sample becomes the start of the next interval. It can be moved only now, after
        // table_ has read it.
        previous_ = std::move(current);
        previousMonotonic_ = monotonic;
        reading_.time = time;
        reading_.bootTime = bootTime();
        reading_.interval = seconds;
        return std::move(p);
    }
    // Reached when the process is marked as exited and also when no row has its identity.
    throwProcessGone("refresh", pid_, exitedText(pid_));
}

void ProcessData::refresh() {
    // Held for the whole read, so two threads refreshing one Process take turns and each interval
    // starts where the last one ended.
    std::lock_guard<std::mutex> hold(lock_);
    // Once gone, each later call ends here without asking for the table again.
    if (gone_) throwProcessGone("refresh", pid_, exitedText(pid_));
    // True for a process from a listing, and again after a first refresh that failed. Such a read
    // has no earlier sample, so it sets the interval to 0.
    const bool first = !subscription_;
    try {
        // A listed process holds the table only once it is refreshed.
        if (first) {
            // Taken before the channels are looked up, so that the table stays published from
            // discovery through the later samples.
            use_ = std::make_unique<ProcessTableUse>();
            subscribe(false);
        }
        reading_.activity = sampleOnce(first);
    } catch (const Failure &failure) {
        // A process that has gone stays gone: it lets go of its subscription and of the table.
        if (failure.kind == FailureKind::ProcessGone || first) {
            // Another failure on the first refresh also drops everything but leaves gone_ false,
            // so the next call subscribes from the start. On a later refresh such a failure does
            // not come here: the subscription and previous sample stay, and the next successful
            // read covers the longer interval.
            gone_ = failure.kind == FailureKind::ProcessGone;
            table_ = readings::Table();
            previous_.reset();
            subscribed_.reset();
            subscription_.reset();
            // Let go last, after the subscription that reads the table.
            use_.reset();
        }
        throw;
    }
}

ProcessReading ProcessData::reading() {
    // Returns a copy, so a caller works on figures from a single read while another thread may be
    // refreshing.
    std::lock_guard<std::mutex> hold(lock_);
    return reading_;
}

// Takes the first sample at once; finish() takes the second if asked. The caller sleeps between
// the two, which is why the work is split.
ProcessListing::ProcessListing() : use_(std::make_unique<ProcessTableUse>()) {
    vyl::Ref<VylMutableDictionaryRef> channels = processChannels("processes", -1, 0);
    // With no channels there is nothing to subscribe to: first_ stays empty, and finish() answers
    // with an empty list.
    if (KorvaneGetChannelCount(channels.get()) == 0) return;
    Subscribed s = subscribeTo("processes", channels.get());
    table_ = readings::Table(s.channels.get());
    subscription_ = std::move(s.subscription);
    subscribed_ = std::move(s.channels);
    first_ = sampleOf("processes", subscription_.get(), subscribed_.get());
    // Read right after the sample, as finish() does with the second one, so the difference is
    // close to the real distance between the samples.
    firstMonotonic_ = clockSeconds(CLOCK_MONOTONIC);
}

ProcessListing::~ProcessListing() = default;

std::vector<Process> ProcessListing::finish(bool interval) {
    std::vector<Process> out;
    // The constructor found no processes.
    if (!first_) return out;
    vyl::Ref<VylMutableDictionaryRef> later;
    double seconds = 0;
    if (interval) {
        // Uses the channels subscribed to in the constructor, so a process that started since then
        // is not in this sample.
        later = sampleOf("processes", subscription_.get(), subscribed_.get());
        seconds = clockSeconds(CLOCK_MONOTONIC) - firstMonotonic_;
    }
    // Without an interval the first sample serves as both ends over 0 seconds, which gives totals
    // and no rates.
    table_.read(first_.get(), later ? later.get() : first_.get(), seconds);
    std::vector<readings::ProcessActivity> found = readings::processActivity(table_);
    readings::sortProcesses(found, "pid");
    // Taken once for the whole list, so every process carries the same time and boot time and
    // their create_time values can be compared.
    const double time = clockSeconds(CLOCK_REALTIME), boot = bootTime();
    out.reserve(found.size());
    for (readings::ProcessActivity &p : found)
        if (p.state != readings::ExitedState)  // (exited since the last update)
            out.push_back(std::make_shared<ProcessData>(ProcessReading{std::move(p), time, boot, seconds}));
    return out;
}

ProcessSamplerData::ProcessSamplerData() : use_(std::make_unique<ProcessTableUse>()) {
    readings::SamplerOptions options;
    // The sampler calls this when it has to find the channels. A failure becomes a null result
    // with a text in problem, not an exception; on success release() passes the channels'
    // ownership to the sampler.
    options.select = [](std::string &problem) -> VylMutableDictionaryRef {
        try {
            return processChannels("sample", -1, 0).release();
        } catch (const Failure &failure) {
            // Gives a null result a reason even when the failure came without a message.
            problem = failure.message.empty() ? "couldn't read the process table" : failure.message;
            return nullptr;
        }
    };
    sampler_ = std::make_unique<readings::Sampler>(std::move(options));
}

ProcessSamplerData::~ProcessSamplerData() = default;

std::vector<Process> ProcessSamplerData::sample() {
    // Held through the sample, so close() waits for a running one and two threads cannot mix up
    // their intervals.
    std::lock_guard<std::mutex> hold(lock_);
    if (!sampler_) throwStatus("sample", KorvaneStatusBadArgument, "the sampler is closed");
    readings::Outcome outcome;
    bool rediscovered = false;
    vyl::Ref<VylMutableDictionaryRef> current(sampler_->sampleNow(outcome, rediscovered));
    const double monotonic = clockSeconds(CLOCK_MONOTONIC);
    const double time = clockSeconds(CLOCK_REALTIME), boot = bootTime();
    std::vector<Process> out;
    if (!current) {
        // Without a sample there is no continuous interval, so the earlier one is dropped and the
        // next successful sample starts with totals only.
        previous_.reset();
        if (outcome.end == readings::End::Empty) return out;  // no process (a tree without /proc)
        throwStatus("sample", KorvaneStatusError, outcome.problem);
    }
    // The sampler's table holds every process's totals; an interval read adds the rates of
    // those that the previous sample had too.
    std::vector<readings::ProcessActivity> now = readings::processTotals(sampler_->table());
    // One interval per process, since those that started after the previous sample have none. 0
    // marks them, and Python shows it as None.
    std::vector<double> seconds(now.size(), 0);
    if (previous_) {
        // The table is built for a given set of channels: it is made anew when the sampler found
        // them again and on first use, and otherwise kept from call to call.
        if (rediscovered || interval_.size() == 0) interval_ = readings::Table(current.get());
        const double elapsed = monotonic - previousMonotonic_;
        interval_.read(previous_.get(), current.get(), elapsed);
        std::vector<readings::ProcessActivity> rates = readings::processActivity(interval_);
        std::unordered_map<int64_t, size_t> byIdentity;
        // The key holds the start time as well as the PID, so a new process under a reused PID is
        // not given the old one's rates.
        for (size_t i = 0; i < rates.size(); ++i) byIdentity.emplace(rates[i].channelID, i);
        for (size_t i = 0; i < now.size(); ++i) {
            auto found = byIdentity.find(now[i].channelID);
            // A process without a match keeps its totals and 0 seconds. If the previous sample had
            // A and B, and this one, 2 seconds later, has B and C, then B gets rates over 2
            // seconds and C gets none.
            if (found == byIdentity.end()) continue;
            now[i] = std::move(rates[found->second]);
            seconds[i] = elapsed;
        }
    }
    // Moved only after the interval read, which needs both samples.
    previous_ = std::move(current);
    previousMonotonic_ = monotonic;
    out.reserve(now.size());
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i].state != readings::ExitedState)  // (exited since the last update)
            out.push_back(std::make_shared<ProcessData>(ProcessReading{std::move(now[i]), time, boot, seconds[i]}));
    return out;
}

void ProcessSamplerData::close() {
    // May be called again: a second call finds everything empty already. The use of the table goes
    // last, after the sampler that subscribes to it.
    std::lock_guard<std::mutex> hold(lock_);
    previous_.reset();
    interval_ = readings::Table();
    sampler_.reset();
    use_.reset();
}

bool ProcessSamplerData::closed() {
    std::lock_guard<std::mutex> hold(lock_);
    // close() is the only place that empties sampler_, so its absence is what closed means.
    return !sampler_;
}

// ---- Python ----------------------------------------------------------------------------

namespace {

// A missing figure becomes None, so it cannot be taken for a real 0. Others are rounded to the
// nearest whole number, not cut off: 2.7 gives 3.
py::object whole(const readings::Number &n) {
    return n ? py::object(py::int_(static_cast<long long>(std::llround(*n)))) : py::object(py::none());
}
py::object real(const readings::Number &n) { return n ? py::object(py::float_(*n)) : py::object(py::none()); }
// For texts where empty means not known, such as user and cgroup. name and cmdline do not use it,
// because an empty command line is a real answer.
py::object text(const std::string &t) { return t.empty() ? py::object(py::none()) : py::object(py::str(t)); }

// What a figure needs besides the process being there.
enum class Needs { Nothing, Io, Descriptors };

// One row drives both the property on Process and the key in as_dict(), so a new figure needs only
// a new row. get is a plain function pointer, so its lambda must not capture anything.
struct Field {
    const char *name;
    Needs needs;
    py::object (*get)(const ProcessReading &);
    const char *doc;
};

// The order here is the order of keys in as_dict(). The array must last as long as the module,
// because the property getters keep references to its rows.
const Field Fields[] = {
    {"pid", Needs::Nothing, [](const ProcessReading &r) -> py::object { return py::int_(r.activity.pid); }, "The process ID."},
    {"ppid", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.parent); }, "The parent's process ID."},
    {"name", Needs::Nothing, [](const ProcessReading &r) -> py::object { return py::str(r.activity.comm); },
     "The command name (comm; control and non-UTF-8 bytes as \\xHH)."},
    {"cmdline", Needs::Nothing, [](const ProcessReading &r) -> py::object { return py::str(r.activity.commandLine); },
     "The command line, its arguments joined by spaces ('' for kernel threads and zombies)."},
    {"user", Needs::Nothing, [](const ProcessReading &r) { return text(r.activity.userName); },
     "The user's name from /etc/passwd, None for a uid it does not list."},
    {"uid", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.uid); }, "The real user ID."},
    {"cgroup", Needs::Nothing, [](const ProcessReading &r) { return text(r.activity.cgroup); },
     "The cgroup path (v2, else the first v1 hierarchy's), None when not known."},
    {"state", Needs::Nothing,
     [](const ProcessReading &r) {
         // The state is a single char; this makes a one-letter string of it, and a zero char gives
         // None.
         return r.activity.state ? py::object(py::str(std::string(1, r.activity.state))) : py::object(py::none());
     },
     "The kernel's state letter: 'R', 'S', 'D', 'Z', 'T', 'I', ..."},
    {"threads", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.threads); }, "Threads."},
    {"num_fds", Needs::Descriptors, [](const ProcessReading &r) { return whole(r.activity.descriptors); },
     "Open file descriptors."},
    {"start_time", Needs::Nothing, [](const ProcessReading &r) { return real(r.activity.startTime); },
     "Seconds after the host's boot when the process started."},
    {"create_time", Needs::Nothing,
     [](const ProcessReading &r) {
         // A boot at 1700000000 and a start 12.5 seconds later give 1700000012.5. The boot time is
         // worked out again at each read, so setting the host's clock moves this value; start_time
         // does not depend on it.
         return r.activity.startTime ? py::object(py::float_(r.bootTime + *r.activity.startTime)) : py::object(py::none());
     },
     "Seconds since the epoch when the process started (boot_time() + start_time), as psutil gives it."},
    {"cpu_user", Needs::Nothing, [](const ProcessReading &r) { return real(r.activity.userSeconds); },
     "Seconds of CPU time in user mode since the process started."},
    {"cpu_system", Needs::Nothing, [](const ProcessReading &r) { return real(r.activity.systemSeconds); },
     "Seconds of CPU time in the kernel since the process started."},
    {"rss", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.resident); }, "Resident memory, bytes."},
    {"vms", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.virtualSize); }, "Virtual size, bytes."},
    {"swap", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.swap); },
     "Swapped-out memory, bytes (None for kernel threads and zombies)."},
    {"read_bytes", Needs::Io, [](const ProcessReading &r) { return whole(r.activity.bytesRead); },
     "Bytes read from storage since the process started."},
    {"write_bytes", Needs::Io, [](const ProcessReading &r) { return whole(r.activity.bytesWritten); },
     "Bytes written to storage since the process started (to the page cache, counted when dirtied)."},
    {"read_chars", Needs::Io, [](const ProcessReading &r) { return whole(r.activity.charsRead); },
     "Bytes the process read with any read call (caches and pipes included)."},
    {"write_chars", Needs::Io, [](const ProcessReading &r) { return whole(r.activity.charsWritten); },
     "Bytes the process wrote with any write call."},
    {"read_syscalls", Needs::Io, [](const ProcessReading &r) { return whole(r.activity.readSyscalls); }, "Read calls."},
    {"write_syscalls", Needs::Io, [](const ProcessReading &r) { return whole(r.activity.writeSyscalls); }, "Write calls."},
    {"minor_faults", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.minorFaults); },
     "Page faults served without storage."},
    {"major_faults", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.majorFaults); },
     "Page faults that read storage."},
    {"voluntary_switches", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.voluntarySwitches); },
     "Context switches the process asked for (it waited)."},
    {"involuntary_switches", Needs::Nothing, [](const ProcessReading &r) { return whole(r.activity.involuntarySwitches); },
     "Context switches forced on the process (its time slice ended)."},
    // Rates: None without an interval.
    {"interval", Needs::Nothing,
     [](const ProcessReading &r) { return r.interval > 0 ? py::object(py::float_(r.interval)) : py::object(py::none()); },
     "Seconds the rates cover; None without an interval (a first reading)."},
    {"cpu_percent", Needs::Nothing,
     [](const ProcessReading &r) {
         // cpu is a fraction of one CPU: 1.5 becomes 150.0, so values above 100 are normal for a
         // process with several busy threads.
         return r.activity.cpu ? py::object(py::float_(*r.activity.cpu * 100)) : py::object(py::none());
     },
     "CPU time over the interval as a percentage of one CPU (150.0: one and a half CPUs busy)."},
    {"read_rate", Needs::Io, [](const ProcessReading &r) { return real(r.activity.readRate); },
     "Storage bytes read per second over the interval."},
    {"write_rate", Needs::Io, [](const ProcessReading &r) { return real(r.activity.writeRate); },
     "Storage bytes written per second over the interval."},
    {"read_chars_rate", Needs::Io, [](const ProcessReading &r) { return real(r.activity.charsReadRate); },
     "read_chars per second over the interval."},
    {"write_chars_rate", Needs::Io, [](const ProcessReading &r) { return real(r.activity.charsWrittenRate); },
     "write_chars per second over the interval."},
    {"minor_fault_rate", Needs::Nothing, [](const ProcessReading &r) { return real(r.activity.minorFaultRate); },
     "Minor faults per second over the interval."},
    {"major_fault_rate", Needs::Nothing, [](const ProcessReading &r) { return real(r.activity.majorFaultRate); },
     "Major faults per second over the interval."},
    {"switch_rate", Needs::Nothing, [](const ProcessReading &r) { return real(r.activity.switchRate); },
     "Context switches (both kinds) per second over the interval."},
    {"time", Needs::Nothing, [](const ProcessReading &r) -> py::object { return py::float_(r.time); },
     "Seconds since the epoch when the process was read."},
};

// The field's value, or AccessDenied when the table could not read what it needs.
py::object fieldValue(const Field &f, const ProcessReading &r) {
    // A single flag covers all the io figures, the rates as well as the totals, so they are denied
    // together. A rate that is None only for want of an interval is not an error and passes
    // through.
    if (f.needs == Needs::Io && !r.activity.hasIo)
        throwAccessDenied(f.name, r.activity.pid,
                          "process " + std::to_string(r.activity.pid) + ": its io cannot be read");
    // Descriptors have no flag of their own: a missing count is what says they could not be read.
    if (f.needs == Needs::Descriptors && !r.activity.descriptors)
        throwAccessDenied(f.name, r.activity.pid,
                          "process " + std::to_string(r.activity.pid) + ": its descriptors cannot be counted");
    return f.get(r);
}

// Returns null for an unknown name; as_dict() turns that into an error.
const Field *fieldNamed(const std::string &name) {
    for (const Field &f : Fields)
        if (name == f.name) return &f;
    return nullptr;
}

py::dict asDict(const Process &p, const py::object &attrs, const py::object &deniedValue) {
    // One copy serves the whole dict, so its figures all come from the same read even if another
    // thread refreshes meanwhile.
    const ProcessReading r = p->reading();
    py::dict out;
    // The same tests as in fieldValue(), but a denied figure gets deniedValue where the attribute
    // would raise, so one unreadable figure does not cost the caller the others.
    auto add = [&](const Field &f) {
        if (f.needs == Needs::Io && !r.activity.hasIo) out[f.name] = deniedValue;
        else if (f.needs == Needs::Descriptors && !r.activity.descriptors) out[f.name] = deniedValue;
        else out[f.name] = f.get(r);
    };
    if (attrs.is_none()) {
        for (const Field &f : Fields) add(f);
        return out;
    }
    // Any iterable of names will do, but a bare string is iterated by character: "pid" looks up
    // "p" and is refused. A name given twice just sets the same key again.
    for (py::handle name : py::iter(attrs)) {
        const std::string text = py::str(name).cast<std::string>();
        const Field *f = fieldNamed(text);
        if (f == nullptr) throwStatus("as_dict", KorvaneStatusBadArgument, "no process attribute '" + text + "'");
        add(*f);
    }
    return out;
}

}  // namespace

void defineProcesses(py::module_ &m) {
    py::class_<ProcessData, Process> cls(m, "Process", R"DOC(One process of the host, read from the process table.

Process(pid) reads the process now and raises ProcessGone when there is no
such process. Figures are attributes (totals since the process started, in
base units); refresh() reads it again, and the rates (cpu_percent,
read_rate, ...) then cover the time since the previous read. A Process
keeps its PID and start time: once that process has exited, refresh()
raises ProcessGone even when its PID belongs to another process by then.
io figures and num_fds of a process this program may not read raise
AccessDenied.)DOC");
    cls.def(py::init([](int64_t pid) {
                // The constructor can wait seconds for a new process to reach the table; other
                // Python threads run in the meantime.
                py::gil_scoped_release nogil;
                return std::make_shared<ProcessData>(pid);
            }),
            py::arg("pid"))
        .def(
            "refresh",
            [](const Process &p) {
                {
                    // refresh() gives lock_ back before the GIL is taken again. A getter that
                    // waits for lock_ while it holds the GIL therefore cannot deadlock with it.
                    py::gil_scoped_release nogil;
                    p->refresh();
                }
                return p;
            },
            "Reads the process again (the GIL is released meanwhile); returns it. Raises ProcessGone once it has exited.")
        .def(
            "is_running",
            [](const Process &p) {
                try {
                    py::gil_scoped_release nogil;
                    // This is a full refresh: it replaces the figures, and the next rates run from
                    // here, not from the last explicit refresh().
                    p->refresh();
                    return true;
                } catch (const Failure &failure) {
                    // Only an exited process means False; failing to read the table says nothing
                    // about the process and is passed on. The GIL is held again by now, as leaving
                    // the try block ended the release.
                    if (failure.kind != FailureKind::ProcessGone) throw;
                    return false;
                }
            },
            "Reads the process again: False once it has exited (instead of raising ProcessGone).")
        .def("as_dict", &asDict, py::arg("attrs") = py::none(), py::arg("ad_value") = py::none(),
             "A dict of the attributes (all, or those named in attrs); a figure that cannot be read "
             "(AccessDenied) gives ad_value.")
        .def("__eq__",
             [](const Process &a, const py::object &b) {
                 if (!py::isinstance<ProcessData>(b)) return false;
                 const Process o = b.cast<Process>();
                 // The identity is PID and start time, so two objects for the same process are
                 // equal whatever their figures, and a later process with that PID is not.
                 // __hash__ uses the same value, which sets and dict keys rely on.
                 return a->identity() == o->identity();
             })
        .def("__hash__", [](const Process &p) { return py::hash(py::int_(p->identity())); })
        .def("__repr__", [](const Process &p) {
            // Shows the last reading without refreshing, so printing a Process does not disturb
            // its interval and also works after it has exited.
            const ProcessReading r = p->reading();
            std::string out = "korvane.Process(pid=" + std::to_string(r.activity.pid) + ", name=" +
                              py::repr(py::str(r.activity.comm)).cast<std::string>();
            if (r.activity.state) out += std::string(", state='") + r.activity.state + "'";
            return out + ")";
        });
    // f must stay a reference to the array's element: the getter below captures it by reference
    // and is called long after this loop has ended.
    for (const Field &f : Fields)
        cls.def_property_readonly(
            f.name, [&f](const Process &p) { return fieldValue(f, p->reading()); }, f.doc);

    m.def(
        "processes",
        [](const py::object &interval) {
            double seconds = 0;
            if (!interval.is_none()) {
                seconds = interval.cast<double>();
                // Written as a negation so that NaN, for which every comparison is false, is
                // refused too. Infinity passes that test and is checked separately.
                if (!(seconds >= 0) || std::isinf(seconds))
                    throwStatus("processes", KorvaneStatusBadArgument, "the interval is a number of seconds, 0 or more");
            }
            std::unique_ptr<ProcessListing> listing;
            {
                py::gil_scoped_release nogil;
                listing = std::make_unique<ProcessListing>();
            }
            // Python's own sleep, so that a signal (Ctrl-C) ends the wait, also one that came
            // while the table was sampled.
            if (seconds > 0) {
                // A signal that arrived while the GIL was released is handled here, before the
                // sleep begins. Leaving by exception destroys the listing and gives up its use of
                // the table.
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                py::module_::import("time").attr("sleep")(seconds);
            }
            // Released only from here, as the sleep above calls into Python. It is taken back when
            // the lambda returns, before the vector is turned into a Python list.
            py::gil_scoped_release nogil;
            // An interval of 0 behaves like None: one sample and no rates.
            return listing->finish(seconds > 0);
        },
        py::arg("interval") = py::none(), R"DOC(Every process of the host now, ordered by PID.

With an interval (seconds), the table is read twice that far apart and each
process carries its rates over it: cpu_percent, read_rate, write_rate,
fault and switch rates (a process that started or exited meanwhile is not
listed). Without one, the rates are None.)DOC");
    py::class_<ProcessSamplerData, std::shared_ptr<ProcessSamplerData>>(m, "ProcessSampler", R"DOC(The process table, sampled when asked.

Each sample() lists every process now, ordered by PID; a process that the
previous sample also had carries its rates since then (cpu_percent,
read_rate, ...), one that started since has none yet. The channels are
found again only when processes came or went, so a monitor that samples
every second pays one sample per call:

    sampler = korvane.ProcessSampler()
    sampler.sample()
    while True:
        time.sleep(1)
        busiest = max(sampler.sample(), key=lambda p: p.cpu_percent or 0))DOC")
        .def(py::init([] { return std::make_shared<ProcessSamplerData>(); }))
        .def(
            "sample",
            [](const std::shared_ptr<ProcessSamplerData> &s) {
                std::vector<Process> out;
                {
                    py::gil_scoped_release nogil;
                    // Every call makes new Process objects, so those from earlier samples keep
                    // their figures.
                    out = s->sample();
                }
                return out;
            },
            "Every process now, with rates since the previous sample (the GIL is released meanwhile).")
        .def_property_readonly("closed", &ProcessSamplerData::closed)
        .def("close", &ProcessSamplerData::close, "Gives up the subscription and the table; later samples fail.")
        .def("__enter__", [](const std::shared_ptr<ProcessSamplerData> &s) { return s; })
        .def("__exit__", [](const std::shared_ptr<ProcessSamplerData> &s, py::args) {
            s->close();
            // False lets an exception from the with block carry on after the sampler is closed.
            return false;
        })
        .def("__repr__", [](const std::shared_ptr<ProcessSamplerData> &s) {
            return std::string("<korvane.ProcessSampler") + (s->closed() ? ", closed>" : ">");
        });

    // Computed anew at each call from the two clocks, so results can differ slightly, and they
    // shift if the host's clock is set.
    m.def("boot_time", &bootTime, "Seconds since the epoch when the host booted.");
}

}  // namespace korvane_py
