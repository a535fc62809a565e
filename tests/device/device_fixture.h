// Shared steps of the device tests: a session opened on the simulator as the interface opens one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "device/system.h"
#include "hardware/gl122.h"
#include "hardware/usb.h"
#include "sim_tap.h"

namespace devtest {

// CloseDevice, OpenDevice, LoadSettings (the compiled-in text unless given), PowerOn.
inline ::testing::AssertionResult OpenSession(CDevice& device, const std::string& path, const std::string* text = nullptr)
{
    CSimTap::Register();
    device.CloseDevice();
    if (device.OpenDevice(path.c_str()) != 1)
        return ::testing::AssertionFailure() << "OpenDevice " << path;
    const char* settings = nullptr;
    DWORD length = 0;
    if (text != nullptr) {
        settings = text->c_str();
        length = static_cast<DWORD>(text->size());
    } else {
        length = CSystem::Instance().GetDefaultSettings(&settings);
    }
    if (device.LoadSettings(settings, length) != 1)
        return ::testing::AssertionFailure() << "LoadSettings";
    if (device.PowerOn() != 1)
        return ::testing::AssertionFailure() << "PowerOn, error " << device.GetErrorCode();
    return ::testing::AssertionSuccess();
}

inline void CloseSession(CDevice& device)
{
    device.UnloadSettings();
    device.CloseDevice();
}

}  // namespace devtest
