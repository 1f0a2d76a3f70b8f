/* Every public header compiles as C11 with warnings as errors; VYLSTR works from C. */
#include "korvane/Korvane.h"
#include "qel/Qel.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"
#include "qel/QelProviderTestControls.h"
#include "qel/QelWire.h"
#include "vyl/Vyl.h"

VylStringRef cHeadersDriverIDKey(void);

/* A constant string made in C (its hash is left for the runtime to compute), checked against a
 * few constants of the other headers so that they are used from C too. */
VylStringRef cHeadersDriverIDKey(void) {
    VylStringRef key = VYLSTR("DriverID");
    if (KorvaneNoValue != INT64_MIN || KorvaneStatusOK != 0 || sizeof(QelObjectRef) != 4) return NULL;
    return key;
}

/* The wire format's builders and record layouts from C, for the C++ side to compare. */
uint64_t cHeadersTypeWord(void);
uint64_t cHeadersUnitWord(void);
size_t cHeadersInterestListSize(uint32_t count);
int cHeadersWireLayout(void);

uint64_t cHeadersTypeWord(void) { return QelTypeWord(kQelFormatHistogram, 4, 8); }

uint64_t cHeadersUnitWord(void) {
    return QelUnitWord(kQelUnitSeconds, QelScalePowerOfTen(-6) | QelScaleDividedBy(24));
}

size_t cHeadersInterestListSize(uint32_t count) { return QelInterestListSize(count); }

/* 1 when a list entry and a bucket record written in C read back field by field. */
int cHeadersWireLayout(void) {
    uint8_t list[kQelInterestHeaderSize + 2 * kQelInterestEntrySize];
    QelInterestEntry entry = {7, 8, QelTypeWord(kQelFormatSimple, 0, 1)};
    QelInterestListSetCount(list, 2);
    QelInterestListSetEntry(list, 1, &entry);
    QelInterestEntry back = QelInterestListGetEntry(list, 1);
    QelBucketRecord record = QelBucketRecordMake(10, kQelBucketLinear, 5);
    return QelInterestListGetCount(list) == 2 && back.driverID == 7 && back.channelID == 8 &&
           QelWireLoadWord(list + kQelInterestHeaderSize + kQelInterestEntrySize + 16) ==
               entry.channelType &&
           record.base == 10 && record.bucketCount == 5 && KorvaneNoValue == kQelNoValue;
}
