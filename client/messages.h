// What a result code means, in the words the front doors show users.
#ifndef TALVORO_CLIENT_MESSAGES_H_
#define TALVORO_CLIENT_MESSAGES_H_

#include <cstdint>
#include <string>

namespace talvoro::client {

// A phrase that follows the name of what failed ("T.DBF: cannot be opened
// ..."). Codes without a phrase of their own read "failed with code N".
std::string Explain(uint8_t code);

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_MESSAGES_H_
