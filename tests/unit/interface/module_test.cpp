// The built module loads, resolves its entry points and answers the class-object protocol.
#include <gtest/gtest.h>

#include "daxel/driver.h"
#include "interface/module_exports.h"
#include "platform/system.h"

namespace {

// Set by the build: the module's path (POSIX) or file name beside the test program (Windows).
const char* const kModulePath = DAXEL_MODULE_PATH;

// No class of this module has this identifier.
const CLSID kUnknownClass = {0x0badc0de, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_module.Open(kModulePath)) << kModulePath;
        m_getClassObject = reinterpret_cast<PFN_DllGetClassObject>(m_module.Symbol("DllGetClassObject"));
        m_canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(m_module.Symbol("DllCanUnloadNow"));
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
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_getClassObject(kUnknownClass, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
}

TEST_F(ModuleTest, NullOutputPointer)
{
    EXPECT_EQ(m_getClassObject(CLSID_scanner, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ModuleTest, CanUnloadWithNothingAlive)
{
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

}  // namespace
