// The built module loads, resolves its entry points and answers the class-object protocol.
#include <gtest/gtest.h>

#include <string>

#include "daxel/driver.h"
#ifdef _WIN32
// Type library access; needs the Win32 declarations that driver.h brings first.
#include <oleauto.h>
#endif
#include "interface/module_exports.h"
#include "platform/system.h"

namespace {

// Set by the build: the module's path (POSIX) or file name beside the test program (Windows).
const char* const kModulePath = DAXEL_MODULE_PATH;

// No class of this module has this identifier.
const CLSID kUnknownClass = {0x0badc0de, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

// The tests load the built module as a COM client would and call it through its exported
// functions, without linking to its code. The fixture opens it for each test and resolves the two
// entry points first; these pointers are valid only while the module stays loaded. The remaining
// tests check the error answers of the class-object protocol and, on Windows, the version and type
// library embedded in the module.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_module.Open(kModulePath)) << kModulePath;
        // Symbol gives an untyped address, so the compiler cannot check this cast: the PFN type
        // must match the export's real signature.
        m_getClassObject = reinterpret_cast<PFN_DllGetClassObject>(m_module.Symbol("DllGetClassObject"));
        m_canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(m_module.Symbol("DllCanUnloadNow"));
        // Fatal, so that the test bodies can call both pointers without checking them.
        ASSERT_NE(m_getClassObject, nullptr);
        ASSERT_NE(m_canUnloadNow, nullptr);
    }

    platform::DynamicLibrary m_module;
    PFN_DllGetClassObject m_getClassObject = nullptr;
    PFN_DllCanUnloadNow m_canUnloadNow = nullptr;
};

TEST_F(ModuleTest, ExportsResolve)
{
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(m_module.Symbol(name), nullptr) << name;
#ifndef _WIN32
    // COM-lite's task allocator comes from the module, so callers free what it hands out.
    auto alloc = reinterpret_cast<void* (*)(size_t)>(m_module.Symbol("CoTaskMemAlloc"));
    // This local name hides the C library's free, so the block below goes back to the allocator it
    // came from.
    auto free = reinterpret_cast<void (*)(void*)>(m_module.Symbol("CoTaskMemFree"));
    ASSERT_NE(alloc, nullptr);
    ASSERT_NE(free, nullptr);
    void* block = alloc(64);
    ASSERT_NE(block, nullptr);
    free(block);
#endif
}

TEST_F(ModuleTest, UnknownClassIsNotAvailable)
{
    // A non-null start value that is not dereferenced: it shows that the failing call itself sets
    // the output to null, as COM requires.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_getClassObject(kUnknownClass, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
}

TEST_F(ModuleTest, NullOutputPointer)
{
    // The class and interface are valid ones, which leaves the null pointer as the only reason to
    // refuse.
    EXPECT_EQ(m_getClassObject(CLSID_scanner, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ModuleTest, CanUnloadWithNothingAlive)
{
    // S_OK means the module may be unloaded; the test has created no object or lock that would
    // hold it.
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

#ifdef _WIN32
TEST_F(ModuleTest, VersionResource)
{
    WORD version[4] = {};
    // An address inside the module selects its version resource and not that of the test program.
    ASSERT_TRUE(platform::ModuleVersion(reinterpret_cast<const void*>(m_getClassObject), version));
    const WORD expected[4] = {DAXEL_VERSION_0, DAXEL_VERSION_1, DAXEL_VERSION_2, DAXEL_VERSION_3};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(version[i], expected[i]) << "part " << i;
}

// The embedded type library: identity, names and the class with its interfaces in order.
TEST_F(ModuleTest, TypeLibraryResource)
{
    std::string path = platform::ModulePath(reinterpret_cast<const void*>(m_getClassObject));
    ITypeLib* typeLib = nullptr;
    // REGKIND_NONE loads the type library without registering it, so the test leaves the registry
    // unchanged.
    ASSERT_EQ(LoadTypeLibEx(platform::AnsiToWide(path.c_str()).c_str(), REGKIND_NONE, &typeLib), S_OK) << path;

    TLIBATTR* attr = nullptr;
    ASSERT_EQ(typeLib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_DRIVERLib));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, 0x409u);
    EXPECT_EQ(attr->syskind, SYS_WIN64);
    // The attributes belong to the type library and must be handed back through it, after their
    // last use.
    typeLib->ReleaseTLibAttr(attr);

    BSTR name = nullptr;
    BSTR doc = nullptr;
    // Index -1 asks about the library itself and not one of its types. The two strings are then
    // the caller's to free.
    ASSERT_EQ(typeLib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"DRIVERLib");
    EXPECT_STREQ(doc, L"driver 1.0 Type Library");
    SysFreeString(name);
    SysFreeString(doc);

    ITypeInfo* coclass = nullptr;
    ASSERT_EQ(typeLib->GetTypeInfoOfGuid(CLSID_scanner, &coclass), S_OK);
    TYPEATTR* classAttr = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&classAttr), S_OK);
    EXPECT_EQ(classAttr->typekind, TKIND_COCLASS);
    const IID* const expected[] = {&IID_IScanner,     &IID_IButton,       &IID_IXPA,       &IID_IXPA2,
                                   &IID_IXPA3,        &IID_IXPA4,         &IID_INVRAM,     &IID_INVRAMWrapper,
                                   &IID_ILog,         &IID_ILampTimer,    &IID_IHWProperty, &IID_ILampInstantWarmup,
                                   &IID_IResCCD,      &IID_IEventNotify,  &IID_IExposure};
    // Fatal, because the loop runs to cImplTypes and indexes expected with it: a larger count
    // would read past the array.
    ASSERT_EQ(classAttr->cImplTypes, sizeof(expected) / sizeof(expected[0]));
    for (UINT i = 0; i < classAttr->cImplTypes; ++i) {
        HREFTYPE ref = 0;
        ITypeInfo* implemented = nullptr;
        TYPEATTR* implAttr = nullptr;
        // An interface is reached in steps: its index gives a reference, the reference a type
        // description, and that the attributes with the identifier.
        ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &ref), S_OK);
        ASSERT_EQ(coclass->GetRefTypeInfo(ref, &implemented), S_OK);
        ASSERT_EQ(implemented->GetTypeAttr(&implAttr), S_OK);
        EXPECT_TRUE(IsEqualGUID(implAttr->guid, *expected[i])) << "interface " << i;
        INT flags = 0;
        coclass->GetImplTypeFlags(i, &flags);
        // Exactly the first interface, IID_IScanner, must carry the default flag.
        EXPECT_EQ((flags & IMPLTYPEFLAG_FDEFAULT) != 0, i == 0) << "interface " << i;
        // The attributes go back first, since releasing them needs the type description that
        // supplied them.
        implemented->ReleaseTypeAttr(implAttr);
        implemented->Release();
    }
    coclass->ReleaseTypeAttr(classAttr);
    coclass->Release();

    ITypeInfo* callback = nullptr;
    // The callback interface is not in the class's list above, so it is looked up in the library
    // directly. The check is not fatal, so the pointer may still be null below.
    EXPECT_EQ(typeLib->GetTypeInfoOfGuid(IID_IEventCallback, &callback), S_OK);
    if (callback != nullptr)
        callback->Release();
    typeLib->Release();
}
#endif

}  // namespace
