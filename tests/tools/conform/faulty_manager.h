// The faulty radio manager of the conformance tests: its class id and where its configuration
// lives (see faulty_manager.cpp).
#pragma once
#include <windows.h>

// {5C2E7A1D-9B43-4F6E-8D21-7A0B3C4D5E6F}
#define kQelFaultyRadioManagerClsid \
  {0x5C2E7A1D, 0x9B43, 0x4F6E, {0x8D, 0x21, 0x7A, 0x0B, 0x3C, 0x4D, 0x5E, 0x6F}}
#define kQelFaultyRadioManagerClsidText L"{5C2E7A1D-9B43-4F6E-8D21-7A0B3C4D5E6F}"
// HKCU\ this \ <the environment variable QEL_CONFORM_FIXTURE, or "default">
#define kQelFaultyConfigRoot L"Software\\QelConformFixture"

extern "C" const CLSID CLSID_QelFaultyRadioManager;
