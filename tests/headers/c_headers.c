/* Every public header compiles as C11 with warnings as errors; VYLSTR works from C. */
#include "korvane/Korvane.h"
#include "qel/Qel.h"
#include "qel/QelProvider.h"
#include "vyl/Vyl.h"

VylStringRef cHeadersDriverIDKey(void);

/* A constant string made in C (its hash is left for the runtime to compute), checked against a
 * few constants of the other headers so that they are used from C too. */
VylStringRef cHeadersDriverIDKey(void) {
    VylStringRef key = VYLSTR("DriverID");
    if (KorvaneNoValue != INT64_MIN || KorvaneStatusOK != 0 || sizeof(QelObjectRef) != 4) return NULL;
    return key;
}
