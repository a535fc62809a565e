// The compiled-in settings document and motor tables, generated from model.ini and motors/*.txt.
#pragma once

#include <cstddef>

struct EmbeddedText {
    const char* pszName;  // file name: "model.ini", "motor.2", ...
    const char* pText;    // the text followed by a NUL
    size_t cbSize;        // length counting the NUL
};

// model.ini
const EmbeddedText& EmbeddedSettings();
// The motor tables in a fixed order; *count receives their number.
const EmbeddedText* EmbeddedMotorTables(size_t* count);
