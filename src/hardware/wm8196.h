// CWM8196: the Wolfson WM8196 front end of this scanner.
#pragma once

#include "hardware/afe.h"

class CWM8196 : public CAfe {
public:
    static constexpr int kRegisterCount = 44;  // 0x00-0x2B

    CWM8196() = default;
    ~CWM8196() override;

    int Open(CAsic* asic) override;
};
