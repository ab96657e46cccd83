// Field values read straight from a record's bytes (DBFRECView), for the
// front doors' bulk readers. These are the library's own helpers, which its
// getters use too, so a value read either way is the same.
#ifndef TALVORO_CLIENT_RECORD_VIEW_H_
#define TALVORO_CLIENT_RECORD_VIEW_H_

#include "common/record_view.h"

namespace talvoro::client {

namespace record_view = talvoro::record_view;

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_RECORD_VIEW_H_
