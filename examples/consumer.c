/* A minimal Korvane client: discover the CPU channels, subscribe, sample twice, take the delta
 * and print it. Build: cc consumer.c $(pkg-config --cflags --libs korvane) */
#define _POSIX_C_SOURCE 200809L
#include <korvane/Korvane.h>
#include <stdio.h>
#include <time.h>

/* Prints an error's failure reason and releases it. */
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
    VylErrorRef error = NULL;

    /* Discover: every channel of the group "CPU" (Copy: ours to release). */
    VylStringRef group = VylStringCreateWithCString(NULL, "CPU", kVylStringEncodingUTF8);
    VylMutableDictionaryRef channels = KorvaneCopyChannelsInGroup(group, NULL, 0, &error);
    VylRelease(group);
    if (channels == NULL) return fail("discover", error);
    printf("%d CPU channels\n", KorvaneGetChannelCount(channels));

    /* Subscribe: the hub now reports these channels; `subscribed` is what we sample. */
    VylMutableDictionaryRef subscribed = NULL;
    KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(NULL, channels, &subscribed, 0, &error);
    VylRelease(channels);
    if (subscription == NULL) return fail("subscribe", error);

    /* Sample twice, a quarter second apart, and take the delta. */
    VylMutableDictionaryRef before = KorvaneCreateSamples(subscription, subscribed, &error);
    if (before == NULL) return fail("sample", error);
    struct timespec quarter = {0, 250000000};
    nanosleep(&quarter, NULL);
    VylMutableDictionaryRef after = KorvaneCreateSamples(subscription, subscribed, &error);
    if (after == NULL) return fail("sample", error);
    VylMutableDictionaryRef delta = KorvaneCreateSamplesDelta(before, after, &error);
    if (delta == NULL) return fail("delta", error);

    /* Print every delta sample. */
    int printed = 0;
    KorvaneIterate(delta, printSample, &printed);
    printf("%d samples printed\n", printed);

    VylRelease(delta);
    VylRelease(after);
    VylRelease(before);
    VylRelease(subscribed);
    VylRelease(subscription); /* unmaps the shared buffer and closes the hub connection */
    return printed > 0 ? 0 : 1;
}
