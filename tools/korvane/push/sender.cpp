// The sender thread and its HTTP client (libcurl: one handle, kept alive between requests; TLS
// checked against the system's trust store).
#include "push/sender.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>

namespace korvane_push {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns the libcurl handle and its header list. libcurl keeps pointers to `answer` and `error`, so
// the object must stay at one address: it lives behind a unique_ptr, and moving that pointer
// leaves it in place.
struct Sender::Http {
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    std::string answer;  // the start of the receiver's answer, for messages
    char error[CURL_ERROR_SIZE] = {};
    ~Http() {
        if (headers) curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

namespace {

// Keeps the first 512 bytes and discards the rest, but reports all bytes as taken, since libcurl
// fails the transfer when fewer are returned. With 500 bytes held and 100 arriving, 12 are
// appended and 100 returned.
size_t keepAnswer(char *data, size_t size, size_t n, void *context) {
    auto *answer = static_cast<std::string *>(context);
    const size_t bytes = size * n;
    if (answer->size() < 512) answer->append(data, std::min(bytes, 512 - answer->size()));
    return bytes;
}

// The receiver's answer on one line, shortened.
std::string oneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return text;
}

// Each 3 bytes make a 24-bit number that is cut into four 6-bit digits: "Man" gives "TWFu". One or
// two bytes left over are padded with =, so "M" gives "TQ==" and "Ma" gives "TWE=". The uint8_t
// casts keep bytes from 0x80 up from being sign-extended into the other digits.
std::string base64(std::string_view in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace

// Makes the value of the Authorization header, without the header's name, which start() puts in
// front. `value` is set only on success and `problem` only on failure.
bool authorizationFromFile(const std::string &path, bool bearer, std::string &value, std::string &problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot read " + path;
        return false;
    }
    struct stat st;
    std::string text;
    // The mode is taken from the open descriptor, so it belongs to the same file that is read
    // below. Any permission bit for group or others refuses it: 0640 leaves 040 after the mask,
    // 0600 leaves 0.
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        problem = path + " is readable by others: make it private (chmod 600)";
        return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, size_t(n));
    ::close(fd);
    // The first line, without its line end.
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty() || (!bearer && text.find(':') == std::string::npos)) {
        problem = path + (bearer ? " holds no token" : " holds no user:password line");
        return false;
    }
    value = bearer ? "Bearer " + text : "Basic " + base64(text);
    return true;
}

// The encoder takes its labels from the member options_, because the parameter has been moved
// from. Members are initialized in the order of their declaration, so options_ has to be declared
// before encoder_.
Sender::Sender(SenderOptions options) : options_(std::move(options)), encoder_(options_.labels) {
    if (options_.backlog && options_.resumeAfter != INT64_MIN) {
        lastSent_ = options_.resumeAfter;
        // Marks the store as ahead of the receiver, so the thread's first step is to send what was
        // recorded after resumeAfter.
        behind_ = true;
    }
    if (!options_.say) options_.say = [](const std::string &line) { std::fprintf(stderr, "korvane push: %s\n", line.c_str()); };
    if (options_.batchSamples == 0) options_.batchSamples = 1;
}

// The thread uses the members, so it has to be joined before they are destroyed.
Sender::~Sender() { stop(0ms); }

// Sets up the handle and starts the thread, without contacting the receiver: an unreachable host
// shows up later as failed requests. Call it once, as assigning over a thread that is still
// joinable terminates the program.
bool Sender::start(std::string &problem) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    auto http = std::make_unique<Http>();
    if (global != CURLE_OK || (http->curl = curl_easy_init()) == nullptr) {
        problem = "cannot set up the HTTP client";
        return false;
    }
    for (const std::string &h : {std::string("Content-Encoding: snappy"), std::string("Content-Type: application/x-protobuf"),
                                 std::string("X-Prometheus-Remote-Write-Version: 0.1.0"),
                                 options_.authorization.empty() ? std::string() : "Authorization: " + options_.authorization}) {
        if (h.empty()) continue;
        // On failure curl_slist_append gives null and leaves the list as it was, so the old head
        // stays in http->headers and is freed with `http`.
        curl_slist *more = curl_slist_append(http->headers, h.c_str());
        if (more == nullptr) {
            problem = "out of memory";
            return false;
        }
        http->headers = more;
    }
    CURL *c = http->curl;
    curl_easy_setopt(c, CURLOPT_URL, options_.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, http->headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &http->answer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, http->error);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would resend the samples elsewhere: it is a refusal, as any other 3xx.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // http_ has to be in place before the thread starts, since loop() reaches it through
    // attempt().
    http_ = std::move(http);
    thread_ = std::thread([this] { loop(); });
    return true;
}

// Never waits for room: when the queue is over its limit, the oldest frames make way for the new
// one. A caller that adds own series to a counted frame has to count it again first.
void Sender::push(Frame frame) {
    if (frame.samples == 0) countSamples(frame);
    std::lock_guard lock(mutex_);
    queued_ += frame.samples;
    queue_.push_back(std::move(frame));
    uint64_t dropped = 0;
    // One frame always stays, even if it alone is over the limit. With a limit of 1000 and frames
    // of 400, the third brings the queue to 1200, and dropping the oldest leaves 800.
    while (queued_ > options_.queueSamples && queue_.size() > 1) {
        queued_ -= queue_.front().samples;
        dropped += queue_.front().samples;
        queue_.pop_front();
    }
    if (dropped != 0) {
        if (options_.backlog) {
            behind_ = true;  // the store has them: they are sent from there
        } else {
            dropped_ += dropped;
            if (!dropReported_) {
                // `say` runs with mutex_ held here, so it must not call back into the sender's
                // methods that lock it.
                options_.say("the queue is full (" + std::to_string(options_.queueSamples) +
                             " samples): the oldest samples are dropped while the receiver is behind");
                dropReported_ = true;
            }
        }
    }
    wake_.notify_one();
}

// Waits for room instead of dropping, and returns false without queueing the frame once `abandon`
// says so or the sender is stopping. The lock is released before push() takes it again, so the
// room found is certain to last only with a single pushing thread.
bool Sender::pushWaiting(Frame frame, const std::function<bool()> &abandon) {
    if (frame.samples == 0) countSamples(frame);
    {
        std::unique_lock lock(mutex_);
        // A signal does not notify wake_, so the wait runs in rounds of 100 ms and `abandon` is
        // asked after each. An empty queue also counts as room, or a frame larger than the whole
        // queue would wait forever.
        while (!wake_.wait_for(lock, 100ms, [&] {
            return stopping_ || queue_.empty() || queued_ + frame.samples <= options_.queueSamples;
        }))
            if (abandon()) return false;
        if (stopping_) return false;
    }
    push(std::move(frame));
    return true;
}

// Lets the thread go on sending for up to `flush`, then joins it. It may be called again: a later
// call can bring the deadline nearer but not push it back.
bool Sender::stop(std::chrono::milliseconds flush) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            deadline_ = Clock::now() + flush;
        } else {
            deadline_ = std::min(deadline_, Clock::now() + flush);
        }
    }
    wake_.notify_all();
    // The thread is not joinable if start() failed or was never called, or if an earlier stop()
    // joined it.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return queue_.empty() && !behind_;
}

PushHealth Sender::health() const {
    PushHealth h;
    // The counters are read one after another without the lock, so a request that ends meanwhile
    // can show in some and not in others. The queue size and the last error are read together
    // under it.
    h.sent = sent_;
    h.failed = failed_;
    h.dropped = dropped_;
    h.requests = requests_;
    h.bytes = bytes_;
    std::lock_guard lock(mutex_);
    h.queued = queued_;
    h.lastError = lastError_;
    return h;
}

void Sender::ownSeries(std::vector<OwnSeries> &out) const {
    const PushHealth h = health();
    out.clear();
    out.push_back({"korvane_push_samples_sent_total", {}, double(h.sent)});
    out.push_back({"korvane_push_samples_failed_total", {}, double(h.failed)});
    out.push_back({"korvane_push_samples_dropped_total", {}, double(h.dropped)});
    out.push_back({"korvane_push_queue_samples", {}, double(h.queued)});
    out.push_back({"korvane_push_requests_total", {}, double(h.requests)});
    out.push_back({"korvane_push_sent_bytes_total", {}, double(h.bytes)});
    // The last failure as an info series; "" while none happened.
    out.push_back({"korvane_push_last_error_info", {{"error", h.lastError}}, 1});
}

// Reports each kind of failure once, however often it repeats or its details change. deliver()
// clears the set after a success, so a later outage is reported again.
void Sender::sayOnce(const std::string &kind, const std::string &line) {
    if (said_.insert(kind).second) options_.say(line);
}

// Returns true when the wait is over and false when a stop's deadline comes first. Pushes also
// notify wake_, so each wakeup checks the clock again. In a wait of 30 s, a stop with 5 s to flush
// ends it after those 5 s, while a wait with 2 s left runs to its end and allows another try.
bool Sender::sleepFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const auto until = Clock::now() + wait;
    for (;;) {
        if (stopping_ && Clock::now() >= deadline_) return false;
        const auto limit = stopping_ ? std::min(until, deadline_) : until;
        if (Clock::now() >= until) return true;
        wake_.wait_until(lock, limit);
    }
}

// Makes one request and sorts its result. `kind` is the stable text that sayOnce() tells failures
// apart by, `detail` the part that may vary, and `wait` is changed only when the receiver names a
// delay.
Verdict Sender::attempt(const std::string &body, std::string &kind, std::string &detail, std::chrono::milliseconds &wait) {
    CURL *c = http_->curl;
    http_->answer.clear();
    http_->error[0] = '\0';
    // libcurl does not copy the body, so it has to stay unchanged until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
    // A stop cuts the request short once its deadline passed.
    {
        std::lock_guard lock(mutex_);
        long limit = long(options_.timeout.count());
        // At least 1 ms, because libcurl takes 0 as no limit. With the deadline already 20 ms
        // past, the time left is -20 and the limit becomes 1.
        if (stopping_) limit = std::max(1L, std::min(limit, long(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count())));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
    }
    ++requests_;
    const CURLcode done = curl_easy_perform(c);
    if (done != CURLE_OK) {
        switch (done) {
            case CURLE_COULDNT_RESOLVE_HOST: kind = "cannot resolve the host"; break;
            case CURLE_COULDNT_CONNECT: kind = "cannot connect"; break;
            case CURLE_OPERATION_TIMEDOUT: kind = "no answer within " + std::to_string(options_.timeout.count()) + " ms"; break;
            case CURLE_GOT_NOTHING:
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_PARTIAL_FILE: kind = "the connection closed before the answer ended"; break;
            default: kind = curl_easy_strerror(done);
        }
        detail = http_->error[0] ? http_->error : curl_easy_strerror(done);
        return Verdict::Retry;
    }
    // Counted for any HTTP answer, refusals included. A request that failed in transport returned
    // above and adds nothing.
    bytes_ += body.size();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return Verdict::Sent;
    kind = "HTTP " + std::to_string(status);
    detail = oneLine(http_->answer);
    // A 429 is the one 4xx status that is tried again. The delay the receiver asks for is capped
    // at 60 s, so a large value cannot stall the queue for longer.
    if (status == 429) {
        curl_off_t after = 0;
        if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
            wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(after), 60s);
        return Verdict::Retry;
    }
    return status >= 500 ? Verdict::Retry : Verdict::Refused;
}

// Sends one batch until it is settled. True means accepted or refused, so the caller can move past
// it; false means the stop deadline came during a pause. The body is encoded once, and each retry
// sends the same bytes.
bool Sender::deliver(const std::vector<const Frame *> &frames, uint32_t samples) {
    std::string raw, body;
    encoder_.encode(frames, raw);
    Encoder::compress(raw, body);
    static thread_local std::minstd_rand random{std::random_device{}()};
    auto backoff = options_.minBackoff;
    for (;;) {
        std::string kind, detail;
        std::chrono::milliseconds wait{0};
        const Verdict verdict = attempt(body, kind, detail, wait);
        if (verdict == Verdict::Sent) {
            sent_ += samples;
            if (failedAttempts_ != 0) {
                options_.say("sending again after " + std::to_string(failedAttempts_) + " failed requests");
                failedAttempts_ = 0;
            }
            said_.clear();
            return true;
        }
        const std::string line = kind + (detail.empty() || detail == kind ? "" : ": " + detail);
        {
            std::lock_guard lock(mutex_);
            // A later success does not clear this, so ownSeries() goes on showing the most recent
            // failure.
            lastError_ = line;
        }
        if (verdict == Verdict::Refused) {
            dropped_ += samples;
            sayOnce(kind, options_.url + ": " + line + "; a batch the receiver refuses is dropped (" +
                              std::to_string(samples) + " samples)");
            return true;
        }
        // Adds the whole batch for each failed attempt: 500 samples that fail three times add
        // 1500, even if the fourth attempt delivers them.
        failed_ += samples;
        ++failedAttempts_;
        sayOnce(kind, options_.url + ": " + line + "; retrying with backoff");
        // Full jitter over the upper half: from half the backoff to all of it.
        std::uniform_int_distribution<int64_t> spread(backoff.count() / 2, backoff.count());
        // With a backoff of 1000 ms the pause falls between 500 and 1000 ms, so several senders
        // that failed together do not all return at once. A longer delay asked for by the receiver
        // replaces it.
        auto pause = std::chrono::milliseconds(spread(random));
        if (wait > pause) pause = wait;
        // With a minimum of 100 ms and a maximum of 5 s, the backoff goes 100, 200, 400, 800,
        // 1600, 3200 and then stays at 5000.
        backoff = std::min(backoff * 2, options_.maxBackoff);
        if (!sleepFor(pause)) return false;
    }
}

// Sends the stored frames between the last one settled and the oldest one queued. behind_ is set
// only where options_.backlog exists, so the callback can be called without a test.
void Sender::drainBacklog() {
    int64_t after, before;
    {
        std::lock_guard lock(mutex_);
        if (!behind_) return;
        // Cleared before the store is read: if the queue overflows during the reading, push() sets
        // it again and loop() comes back here for the frames that fell out.
        behind_ = false;
        after = lastSent_;
        before = queue_.empty() ? INT64_MAX : queue_.front().wallNanos;
    }
    std::vector<Frame> batch;
    uint32_t samples = 0;
    bool going = true;
    const auto flush = [&] {
        if (batch.empty()) return true;
        std::vector<const Frame *> frames;
        for (const Frame &f : batch) frames.push_back(&f);
        going = deliver(frames, samples);
        if (going) {
            std::lock_guard lock(mutex_);
            // Moved on after each batch, so an interrupted backlog resumes after the last batch
            // settled and not from its beginning.
            lastSent_ = batch.back().wallNanos;
        }
        if (going && options_.sentUpTo) options_.sentUpTo(batch.back().wallNanos);
        batch.clear();
        samples = 0;
        return going;
    };
    options_.backlog(after, before, [&](Frame &&frame) {
        if (frame.samples == 0) countSamples(frame);
        samples += frame.samples;
        batch.push_back(std::move(frame));
        // The frame that reaches the batch size still goes with this batch, so it can exceed
        // batchSamples by part of one frame. A false result from flush() ends the reading.
        return samples < options_.batchSamples || flush();
    });
    // Sends the last batch, which did not reach the full size. flush() updates `going`, so the
    // test below covers this batch as well.
    if (going) flush();
    if (!going) {
        std::lock_guard lock(mutex_);
        behind_ = true;  // what is left stays in the store
    }
}

// The body of the sender thread. The stored backlog goes before the queue so that older samples
// reach the receiver first. encoder_, said_ and failedAttempts_ are used without the lock because
// only this thread touches them.
void Sender::loop() {
    std::vector<Frame> batch;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && Clock::now() >= deadline_) return;
        }
        drainBacklog();
        uint32_t samples = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || stopping_ || behind_; });
            if (stopping_ && Clock::now() >= deadline_) return;
            // Frames fell out of the queue since the backlog was read. They are older than those
            // still queued, so they are sent from the store first.
            if (behind_) continue;
            if (queue_.empty()) return;  // stopping, and nothing left
            // Whole frames, oldest first, up to the batch size (at least one frame). A frame
            // the backlog already sent is passed over.
            while (!queue_.empty() && (batch.empty() || samples + queue_.front().samples <= options_.batchSamples)) {
                Frame &front = queue_.front();
                queued_ -= front.samples;
                // With an empty queue drainBacklog() reads without an upper limit, so it can send
                // a stored frame that is also pushed meanwhile. The comparison keeps that frame
                // from going out twice.
                if (front.wallNanos > lastSent_) {
                    samples += front.samples;
                    batch.push_back(std::move(front));
                }
                queue_.pop_front();
            }
        }
        wake_.notify_all();  // room in the queue for a waiting push
        // Every frame taken was one the backlog had already sent.
        if (batch.empty()) continue;
        std::vector<const Frame *> frames;
        // The pointers refer into `batch`, which must not change until deliver() returns.
        for (const Frame &f : batch) frames.push_back(&f);
        const bool delivered = deliver(frames, samples);
        {
            std::lock_guard lock(mutex_);
            // A refused batch moves this on too, since deliver() gives true for it; otherwise the
            // backlog would send the same samples again. After a false result it stays, so those
            // frames still count as unsent.
            if (delivered) lastSent_ = batch.back().wallNanos;
        }
        if (delivered && options_.sentUpTo) options_.sentUpTo(batch.back().wallNanos);
        batch.clear();
        if (!delivered) return;  // stopping: its deadline passed
    }
}

}  // namespace korvane_push
