// Compiled with the include path of one component and one header named on the command line:
// the layering cases check that a header above (or beside) the component is not found, the
// allowed cases that a header at or below it is.
#include KORVANE_LAYER_INCLUDE
