// The result codes live in the public header; this unit only keeps the
// internal header compiled on its own.
#include "common/codes.h"
