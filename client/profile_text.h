// A profile's whole content as the library holds it, as one text: equal
// texts mean equal profiles (names, values, comments and active flags).
#ifndef TALVORO_CLIENT_PROFILE_TEXT_H_
#define TALVORO_CLIENT_PROFILE_TEXT_H_

#include <string>

#include "talvoro.h"

namespace talvoro::client {

std::string ProfileText(PrfFile* profile);

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_PROFILE_TEXT_H_
