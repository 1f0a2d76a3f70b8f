/*
 * The host drivers: a provider on top of the registry (libqelhost, which libkorvane loads) that
 * publishes the host's kernel statistics as drivers with public legends, through the provider
 * hooks of qel/QelProvider.h.
 */
#ifndef QEL_QELHOST_H
#define QEL_QELHOST_H

#include <stddef.h>
#include <stdint.h>

#include "qel/QelProvider.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes the drivers of the host's kernel statistics, reading their sources below root
 * ("/" when null: /proc/stat, /proc/net/dev, /sys/class/powercap, ...). A source that is absent
 * publishes nothing. The provider does this with root "/" on the registry's first use; tests
 * reset the registry and install drivers over a fixture tree instead. A driver publishes a new
 * legend when its source's instances change (an interface, a disk or a CPU comes or goes): an
 * update or a search notices it. Defined by the host-driver provider, which programs get with
 * the korvane library. */
QelReturn QelProviderInstallHostDrivers(const char *root) QEL_NOEXCEPT;
void QelProviderRemoveHostDrivers(void) QEL_NOEXCEPT;

/* Whether the host drivers include the process table ("KorvaneProcesses": one instance per
 * process, thousands on a busy host, coming and going every second, so its legend changes far
 * more often than the others'): off by default. Takes effect at once when the drivers are
 * installed (the entry is published or removed), else at their install. */
QelReturn QelProviderSetHostProcessTable(int enabled) QEL_NOEXCEPT;

/* The host drivers' reads that failed since the last call because the process had no descriptor
 * or memory to spare (EMFILE, ENFILE, ENOMEM): a source whose files cannot be opened then looks
 * absent, and this tells a program why its channels are missing. Returns how many failed (0 when
 * none) and gives the first one's errno in *error and its path in path (NUL-terminated, cut to
 * size bytes); error and path may be null. */
uint64_t QelProviderTakeHostReadFailures(int *error, char *path, size_t size) QEL_NOEXCEPT;

/* Why host drivers are absent that the host could have (the BPF latency histograms without the
 * privilege or the kernel support): one line per driver, "Entry: reason\n", NUL-terminated and
 * cut to size bytes in text (which may be null). Returns the full length of the notes, 0 when
 * there are none. */
size_t QelProviderGetHostDriverNotes(char *text, size_t size) QEL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEL_QELHOST_H */
