// Fixed-width Win32 types and COM basics, the same binary layout on every platform.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>

#else  // POSIX: "COM-lite"

#include <cstddef>
#include <cstdint>

// DWORD and ULONG are 32 bits on every platform (never the LP64 long).
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t INT;
typedef int32_t BOOL;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG_PTR;
typedef int64_t LONG_PTR;
// A distinct type, not an alias of WORD: u"..." literals fit it, while L"..." literals hold
// wchar_t and do not.
typedef char16_t WCHAR;  // UTF-16, as on Windows
typedef WCHAR OLECHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPOLESTR;
typedef const WCHAR* LPCOLESTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef void* HANDLE;
typedef int32_t HRESULT;
typedef int16_t VARIANT_BOOL;
typedef double DOUBLE;
typedef float FLOAT;
typedef void* HINSTANCE;
typedef void* HMODULE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// 4 + 2 + 2 + 8 = 16 bytes with no padding. Data1 to Data3 are integers in the machine's byte
// order, so only Data4 reads the same byte by byte everywhere.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
// IID and CLSID are aliases of GUID, so the compiler accepts one in place of the other, and the
// one operator== below serves all three.
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
// The calling-convention macros are empty here, so this is plain HRESULT and the same method
// definitions compile on both platforms.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// C linkage keeps the exported name unmangled, so it can be looked up by its plain name.
#define STDAPI extern "C" HRESULT STDAPICALLTYPE

#define S_OK ((HRESULT)0)
// A success code: SUCCEEDED(S_FALSE) holds because 1 >= 0. Compare with S_OK where the two must be
// told apart.
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_ABORT ((HRESULT)0x80004004)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define SELFREG_E_CLASS ((HRESULT)0x80040201)
// The sign bit decides. The cast to the signed HRESULT matters: 0x80004005 is an unsigned literal
// that would never be below 0, but as HRESULT it is -2147467259, a failure.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// COM's binary layout: pure virtual methods in IDL order, no virtual destructor.
struct IUnknown {
    // Declaration order fixes the vtable slots: QueryInterface, AddRef, Release. With no virtual
    // destructor, an object must not be deleted through an interface pointer; it is given up
    // through Release.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    // Takes the slot right after the three inherited ones, and LockServer the next. Reordering or
    // inserting methods breaks callers already built against this layout.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

// A const object has internal linkage by default in C++; extern makes every source file share one
// definition.
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;

// A block from CoTaskMemAlloc goes back through CoTaskMemFree, even when another module allocated
// it, not through free or delete.
extern "C" void* CoTaskMemAlloc(size_t cb);
extern "C" void CoTaskMemFree(void* pv);

#endif  // _WIN32

#include <string>

namespace platform {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as the registry writes a GUID.
std::string GuidToRegistryText(const GUID& guid);

// Parses the registry text form; false when it is not one.
bool GuidFromRegistryText(const char* text, GUID* guid);

}  // namespace platform
