// The few RPC/OLE declarations that a widl-generated header expects, on the POSIX COM-lite layer.
#pragma once

#include "platform/types.h"

// windows.h and ole2.h do not exist here; types.h already supplies the COM-lite basics.
#ifndef COM_NO_WINDOWS_H
#define COM_NO_WINDOWS_H
#endif

#ifndef interface
#define interface struct
#endif
#define MIDL_INTERFACE(uuid) struct
#define DECLSPEC_UUID(uuid)
#define BEGIN_INTERFACE
#define END_INTERFACE
#define CONST_VTBL const
#define FORCEINLINE inline
#define EXTERN_C extern "C"

// DEFINE_GUID declares the identifier; the one file that defines DAXEL_DEFINE_GUIDS first
// (src/interface) instantiates them all.
#undef DEFINE_GUID
#ifdef DAXEL_DEFINE_GUIDS
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    extern "C" const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) extern "C" const GUID name
#endif
