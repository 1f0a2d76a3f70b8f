/* A minimal Korvane client: discover the CPU channels, subscribe, sample twice, take the delta
 * and print it. Every object it makes is released on every path, failures included.
 * Build: cc consumer.c $(pkg-config --cflags --libs korvane) -Wl,-rpath,$(pkg-config --variable=libdir korvane) */
#define _POSIX_C_SOURCE 200809L
#include <korvane/Korvane.h>
#include <stdio.h>
#include <time.h>

/* Prints an error's failure reason and releases it; returns the exit status 1. */
static int fail(const char *what, VylErrorRef error) {
    char reason[256] = "unknown error";
    VylStringRef text = error ? VylErrorCopyFailureReason(error) : NULL;
    if (text) VylStringGetCString(text, reason, sizeof reason, kVylStringEncodingUTF8);
    fprintf(stderr, "consumer: %s: %s\n", what, reason);
    VylRelease(text);
    VylRelease(error);
    return 1;
}

/* Walk callback: renders one delta sample as text on standard output. */
static int32_t printSample(void *context, VylMutableDictionaryRef sample) {
    int *printed = context;
    VylMutableStringRef text = KorvaneSampleCopyDescription(sample, 0, "  ");
    if (text != NULL && KorvaneWriteStringUTF8(1, text) == KorvaneStatusOK) ++*printed;
    VylRelease(text);
    return KorvaneIterResultContinue;
}

int main(void) {
    int status = 1;
    VylErrorRef error = NULL;
    VylMutableDictionaryRef channels = NULL, subscribed = NULL, before = NULL, after = NULL, delta = NULL;
    KorvaneSubscriptionRef subscription = NULL;

    /* Discover: every channel of the group "CPU" (Copy: ours to release). */
    VylStringRef group = VylStringCreateWithCString(NULL, "CPU", kVylStringEncodingUTF8);
    channels = KorvaneCopyChannelsInGroup(group, NULL, 0, &error);
    VylRelease(group);
    if (channels == NULL) {
        status = fail("discover", error);
        goto done;
    }
    printf("%d CPU channels\n", KorvaneGetChannelCount(channels));

    /* Subscribe: the hub now reports these channels; `subscribed` is what we sample. */
    subscription = KorvaneCreateSubscription(NULL, channels, &subscribed, 0, &error);
    if (subscription == NULL) {
        status = fail("subscribe", error);
        goto done;
    }

    /* Sample twice, a quarter second apart, and take the delta. */
    before = KorvaneCreateSamples(subscription, subscribed, &error);
    if (before == NULL) {
        status = fail("sample", error);
        goto done;
    }
    struct timespec quarter = {0, 250000000};
    nanosleep(&quarter, NULL);
    after = KorvaneCreateSamples(subscription, subscribed, &error);
    if (after == NULL) {
        status = fail("sample", error);
        goto done;
    }
    delta = KorvaneCreateSamplesDelta(before, after, &error);
    if (delta == NULL) {
        status = fail("delta", error);
        goto done;
    }

    /* Print every delta sample. */
    int printed = 0;
    KorvaneIterate(delta, printSample, &printed);
    printf("%d samples printed\n", printed);
    status = printed > 0 ? 0 : 1;

done:
    /* VylRelease accepts null: one path releases whatever was made. */
    VylRelease(delta);
    VylRelease(after);
    VylRelease(before);
    VylRelease(subscribed);
    VylRelease(subscription); /* unmaps the shared buffer and closes the hub connection */
    VylRelease(channels);
    return status;
}
