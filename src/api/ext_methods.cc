// kvArcExtWideMethods (include/kvarc_ext.h): what this build's wide reading
// decodes.
#include "kvarc_ext.h"
#include "zip/zip_methods.h"

extern "C" {

KVARC_API const char* KVARC_CALL kvArcExtWideMethods(void) {
  // The names are made once (a function-local static); an allocation failure
  // while making them answers an empty list.
  try {
    return kvarc::ZipWideMethodNames().data();
  } catch (...) {
    return "";
  }
}

}  // extern "C"
