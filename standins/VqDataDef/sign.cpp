// A Sign names a download resource by two words; the default names none.
#include "vq/vqdatadef.h"

Sign::Sign() : first(kSignUnset), second(kSignUnset) {}

Sign& Sign::operator=(const Sign& other) {
  first = other.first;
  second = other.second;
  return *this;
}
