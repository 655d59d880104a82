// The headers nearly every test source includes - the platform's, GoogleTest's and the standard
// library's, about two thirds of a test source's compile time - compiled once for the test
// support library and reused by every test program (qel_use_test_pch in QelTests.cmake). Only
// headers that no definition of a test target changes: none of the project's own.
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>
#include <oleauto.h>
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
