// COM-lite on POSIX: the two base interface identifiers and the task allocator the module exports.
#include "platform/types.h"

#include <cstdlib>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Callers free what the driver hands out with these, so libqxscandrv.so exports them.
extern "C" [[gnu::visibility("default")]] void* CoTaskMemAlloc(size_t cb)
{
    // COM hands out a valid block for 0 bytes too.
    return std::malloc(cb == 0 ? 1 : cb);
}

extern "C" [[gnu::visibility("default")]] void CoTaskMemFree(void* pv)
{
    std::free(pv);
}
